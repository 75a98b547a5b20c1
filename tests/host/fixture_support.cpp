#include "fixture_support.h"

#include <fcntl.h>
#include <gelf.h>
#include <gtest/gtest.h>
#include <unistd.h>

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

void WriteCore(const std::filesystem::path& path, const std::vector<velto::Region>& regions) {
    elf_version(EV_CURRENT);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    Elf* elf = elf_begin(fd, ELF_C_WRITE, nullptr);
    ASSERT_NE(elf, nullptr);
    elf_flagelf(elf, ELF_C_SET, ELF_F_LAYOUT);
    GElf_Ehdr ehdr{};
    ASSERT_NE(gelf_newehdr(elf, ELFCLASS32), nullptr);
    gelf_getehdr(elf, &ehdr);
    ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
    ehdr.e_type = ET_CORE;
    ehdr.e_machine = EM_ARM;
    ehdr.e_version = EV_CURRENT;
    ehdr.e_phoff = sizeof(Elf32_Ehdr);
    gelf_update_ehdr(elf, &ehdr);
    ASSERT_NE(gelf_newphdr(elf, regions.size()), nullptr);
    size_t offset = sizeof(Elf32_Ehdr) + regions.size() * sizeof(Elf32_Phdr);
    for (size_t i = 0; i < regions.size(); ++i) {
        GElf_Phdr phdr{};
        phdr.p_type = PT_LOAD;
        phdr.p_offset = offset;
        phdr.p_vaddr = phdr.p_paddr = regions[i].address;
        phdr.p_filesz = phdr.p_memsz = regions[i].bytes.size();
        phdr.p_flags = PF_R | PF_W;
        gelf_update_phdr(elf, static_cast<int>(i), &phdr);
        offset += regions[i].bytes.size();
    }
    ASSERT_GE(elf_update(elf, ELF_C_WRITE), 0) << elf_errmsg(-1);
    elf_end(elf);
    size_t at = sizeof(Elf32_Ehdr) + regions.size() * sizeof(Elf32_Phdr);
    for (const auto& region : regions) {
        ASSERT_EQ(pwrite(fd, region.bytes.data(), region.bytes.size(), static_cast<off_t>(at)),
                  static_cast<ssize_t>(region.bytes.size()));
        at += region.bytes.size();
    }
    close(fd);
}

}  // namespace fixture
