#include "fixture_support.h"

#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fixture {

std::filesystem::path Path(const std::string& name) {
    return std::filesystem::path(VELTO_FIXTURE_DIR) / name;
}

std::map<std::string, NmSymbol> Nm(const std::string& elf) {
    std::ifstream in(Path(elf + ".nm"));
    if (!in) {
        throw std::runtime_error("no nm listing for " + elf);
    }
    std::map<std::string, NmSymbol> symbols;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> parts;
        for (std::string part; fields >> part;) {
            parts.push_back(part);
        }
        NmSymbol symbol;
        if (parts.size() == 4) {  // address size type name
            symbol = {static_cast<uint32_t>(std::stoul(parts[0], nullptr, 16)),
                      static_cast<uint32_t>(std::stoul(parts[1], nullptr, 16)), parts[2][0]};
            symbols[parts[3]] = symbol;
        } else if (parts.size() == 3) {  // address type name
            symbol = {static_cast<uint32_t>(std::stoul(parts[0], nullptr, 16)), 0, parts[1][0]};
            symbols[parts[2]] = symbol;
        }
    }
    return symbols;
}

uint32_t Address(const std::string& elf, const std::string& symbol) {
    const auto symbols = Nm(elf);
    const auto it = symbols.find(symbol);
    if (it == symbols.end()) {
        throw std::runtime_error(symbol + " not in " + elf);
    }
    return it->second.address;
}

Scratch::Scratch() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
}

Scratch::~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path Scratch::Write(const std::string& name,
                                     const std::vector<uint8_t>& bytes) const {
    const auto path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::filesystem::path Scratch::Write(const std::string& name, const std::string& text) const {
    return Write(name, std::vector<uint8_t>(text.begin(), text.end()));
}

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

void WriteCore(const std::filesystem::path& path, const std::vector<velto::Region>& regions,
               const std::optional<std::array<uint32_t, 18>>& prstatus) {
    // Written by hand (the host is little-endian, as the file): libelf
    // cannot lay out a program header table of PN_XNUM or more entries
    // without sections.
    const bool extended = regions.size() >= PN_XNUM;
    const size_t notes = prstatus ? 1 : 0;
    Elf32_Ehdr ehdr{};
    std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
    ehdr.e_ident[EI_CLASS] = ELFCLASS32;
    ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr.e_ident[EI_VERSION] = EV_CURRENT;
    ehdr.e_type = ET_CORE;
    ehdr.e_machine = EM_ARM;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_ehsize = sizeof(Elf32_Ehdr);
    ehdr.e_phoff = sizeof(Elf32_Ehdr);
    ehdr.e_phentsize = sizeof(Elf32_Phdr);
    ehdr.e_phnum = extended ? PN_XNUM : static_cast<Elf32_Half>(regions.size() + notes);
    std::vector<char> file(sizeof ehdr + (regions.size() + notes) * sizeof(Elf32_Phdr));
    if (extended) {
        // The real count is in section 0's sh_info.
        Elf32_Shdr zero{};
        zero.sh_info = static_cast<Elf32_Word>(regions.size() + notes);
        ehdr.e_shoff = static_cast<Elf32_Off>(file.size());
        ehdr.e_shentsize = sizeof(Elf32_Shdr);
        ehdr.e_shnum = 1;
        file.resize(file.size() + sizeof zero);
        std::memcpy(file.data() + ehdr.e_shoff, &zero, sizeof zero);
    }
    std::memcpy(file.data(), &ehdr, sizeof ehdr);
    if (prstatus) {
        // namesz, descsz (elf_prstatus: 72 bytes, pr_reg, pr_fpvalid),
        // NT_PRSTATUS, "CORE" padded to 8, the descriptor.
        std::vector<uint32_t> words = {5, 72 + 18 * 4 + 4, 1};
        const char name[8] = "CORE";
        Elf32_Phdr phdr{};
        phdr.p_type = PT_NOTE;
        phdr.p_offset = static_cast<Elf32_Off>(file.size());
        std::vector<uint8_t> desc(72);
        for (uint32_t r : *prstatus)
            for (int b = 0; b < 4; ++b)
                desc.push_back(static_cast<uint8_t>(r >> (8 * b)));
        desc.resize(desc.size() + 4);
        file.insert(file.end(), reinterpret_cast<const char*>(words.data()),
                    reinterpret_cast<const char*>(words.data() + words.size()));
        file.insert(file.end(), name, name + sizeof name);
        file.insert(file.end(), desc.begin(), desc.end());
        phdr.p_filesz = static_cast<Elf32_Word>(file.size() - phdr.p_offset);
        std::memcpy(file.data() + sizeof ehdr, &phdr, sizeof phdr);
    }
    for (size_t i = 0; i < regions.size(); ++i) {
        Elf32_Phdr phdr{};
        phdr.p_type = PT_LOAD;
        phdr.p_offset = static_cast<Elf32_Off>(file.size());
        phdr.p_vaddr = phdr.p_paddr = regions[i].address;
        phdr.p_filesz = phdr.p_memsz = static_cast<Elf32_Word>(regions[i].bytes.size());
        phdr.p_flags = PF_R | PF_W;
        std::memcpy(file.data() + sizeof ehdr + (i + notes) * sizeof phdr, &phdr, sizeof phdr);
        file.insert(file.end(), regions[i].bytes.begin(), regions[i].bytes.end());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    ASSERT_TRUE(out.good()) << path;
}

}  // namespace fixture
