// SPDX-License-Identifier: Apache-2.0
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

// These helpers find and read the fixtures and build the files that tests damage or invent. Nm
// turns a stored listing into a map, and Address looks up a single name in it. Scratch owns a
// temporary directory for files that live as long as the object. For core files the pieces stack
// up: Words makes bytes, Note wraps them, PrStatusNote fills a note with registers, and WriteCore
// puts notes and memory regions behind hand-built headers.
std::filesystem::path Path(const std::string& name) {
    return std::filesystem::path(VELTO_FIXTURE_DIR) / name;
}

// A missing listing throws, so it cannot pass for a program without symbols. If a name occurs more
// than once, the last line wins.
std::map<std::string, NmSymbol> Nm(const std::string& elf) {
    std::ifstream in(Path(elf + ".nm"));
    if (!in) {
        throw std::runtime_error("no nm listing for " + elf);
    }
    std::map<std::string, NmSymbol> symbols;
    std::string line;
    while (std::getline(in, line)) {
        // The number of fields tells the line formats apart. "20000000 00000014 B buf" has four
        // and gives address 0x20000000, size 20 and type B. With three the size is missing and
        // stays 0. Other counts, such as undefined symbols without an address, are skipped.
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

// The listing is parsed again on each call, and an absent name throws instead of returning 0,
// which could be taken for an address.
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
    // The process id and a random number keep test processes that run side by side out of each
    // other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("velto-test-" + std::to_string(getpid()) + "-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
}

Scratch::~Scratch() {
    // With an error code, a failed removal is not thrown. An exception leaving a destructor would
    // end the test program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::filesystem::path Scratch::Write(const std::string& name,
                                     const std::vector<uint8_t>& bytes) const {
    const auto path = dir_ / name;
    // An existing file of that name is emptied first. The stream closes on return, so the bytes
    // are written out before the caller opens the path.
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::filesystem::path Scratch::Write(const std::string& name, const std::string& text) const {
    return Write(name, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that cannot be opened gives an empty vector, not an error.
std::vector<uint8_t> ReadBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
}

std::vector<uint8_t> Words(const std::vector<uint32_t>& words) {
    std::vector<uint8_t> out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) {
            // Shifting puts the low byte first whatever the host's byte order: 0x12345678 becomes
            // 78 56 34 12.
            out.push_back(static_cast<uint8_t>(w >> (8 * i)));
        }
    }
    return out;
}

std::vector<uint8_t> Note(const std::string& owner, uint32_t type,
                          const std::vector<uint8_t>& desc) {
    // The name size counts the terminating zero, and neither size counts padding, so both are
    // taken before anything is padded.
    std::vector<uint8_t> out =
        Words({static_cast<uint32_t>(owner.size() + 1), static_cast<uint32_t>(desc.size()), type});
    out.insert(out.end(), owner.begin(), owner.end());
    // This adds the terminating zero and rounds up to 4 in one step. For "CORE", 12 header bytes
    // and 4 letters make 16, and (16 + 1 + 3) & ~3 is 20: one terminator and three padding bytes,
    // all zero.
    out.resize((out.size() + 1 + 3) & ~size_t{3});
    out.insert(out.end(), desc.begin(), desc.end());
    out.resize((out.size() + 3) & ~size_t{3});
    return out;
}

std::vector<uint8_t> PrStatusNote(const std::vector<uint32_t>& registers) {
    std::vector<uint8_t> desc(72);  // pr_info ... pr_cstime
    std::vector<uint32_t> reg = registers;
    // Fewer than 18 registers are filled up with zeros and surplus ones are dropped, so the
    // descriptor is 72 + 18 * 4 + 4 = 148 bytes for any input.
    reg.resize(18);
    const auto words = Words(reg);
    desc.insert(desc.end(), words.begin(), words.end());
    desc.resize(desc.size() + 4);  // pr_fpvalid
    return Note("CORE", NT_PRSTATUS, desc);
}

void WriteCore(const std::filesystem::path& path, const std::vector<velto::Region>& regions,
               const std::vector<uint8_t>& notes) {
    // Written by hand (the host is little-endian, as the file): libelf
    // cannot lay out a program header table of PN_XNUM or more entries
    // without sections.
    const size_t noteHeaders = notes.empty() ? 0 : 1;
    const size_t headers = regions.size() + noteHeaders;
    // e_phnum has 16 bits and PN_XNUM is its marker for "look elsewhere", so a count equal to
    // PN_XNUM already needs the extended form. The note header counts too.
    const bool extended = headers >= PN_XNUM;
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
    ehdr.e_phnum = extended ? PN_XNUM : static_cast<Elf32_Half>(headers);
    // Room for the header and the whole table is set aside first, so each later file.size() is a
    // final file offset. With notes and two regions, the contents start at 52 + 3 * 32 = 148.
    std::vector<char> file(sizeof ehdr + headers * sizeof(Elf32_Phdr));
    if (extended) {
        // The real count is in section 0's sh_info.
        Elf32_Shdr zero{};
        zero.sh_info = static_cast<Elf32_Word>(headers);
        ehdr.e_shoff = static_cast<Elf32_Off>(file.size());
        ehdr.e_shentsize = sizeof(Elf32_Shdr);
        ehdr.e_shnum = 1;
        file.resize(file.size() + sizeof zero);
        std::memcpy(file.data() + ehdr.e_shoff, &zero, sizeof zero);
    }
    // The header is copied after the block above, which may still set its section fields.
    std::memcpy(file.data(), &ehdr, sizeof ehdr);
    if (!notes.empty()) {
        Elf32_Phdr phdr{};
        phdr.p_type = PT_NOTE;
        // The offset is the file's size before the notes are appended, so it must be taken ahead
        // of the insert.
        phdr.p_offset = static_cast<Elf32_Off>(file.size());
        phdr.p_filesz = static_cast<Elf32_Word>(notes.size());
        phdr.p_align = 4;
        std::memcpy(file.data() + sizeof ehdr, &phdr, sizeof phdr);
        file.insert(file.end(), notes.begin(), notes.end());
    }
    for (size_t i = 0; i < regions.size(); ++i) {
        Elf32_Phdr phdr{};
        phdr.p_type = PT_LOAD;
        phdr.p_offset = static_cast<Elf32_Off>(file.size());
        phdr.p_vaddr = phdr.p_paddr = regions[i].address;
        phdr.p_filesz = phdr.p_memsz = static_cast<Elf32_Word>(regions[i].bytes.size());
        phdr.p_flags = PF_R | PF_W;
        // A note header takes slot 0 and moves the regions up by one. The address is worked out
        // from file.data() each time because the insert below may move the buffer.
        std::memcpy(file.data() + sizeof ehdr + (i + noteHeaders) * sizeof phdr, &phdr,
                    sizeof phdr);
        file.insert(file.end(), regions[i].bytes.begin(), regions[i].bytes.end());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(file.data(), static_cast<std::streamsize>(file.size()));
    ASSERT_TRUE(out.good()) << path;
}

}  // namespace fixture
