// SPDX-License-Identifier: Apache-2.0
// Fuzzes the register notes of core files: the input is the contents of a
// core file's PT_NOTE segment (seeds: the notes a capture module and a Linux
// kernel write, several threads, notes of other owners), put into a small
// ELF core file and read as `velto gdbserver --core` reads it.
//
// Checks: the notes of a whole core file always read; registers come only
// from an NT_PRSTATUS of owner "CORE", and they are those of the first such
// note (found here by a walk of the notes of its own); r0-r12, sp, lr, pc
// and cpsr come together, and the FPU registers all or none, only with the
// NT_ARM_VFP of owner "LINUX" that follows that note before the next one.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/require.h"
#include "host/dump/cpu_registers.h"
#include "host/elf_file.h"

namespace {

const std::string& Path() {
    static const std::string path =
        "/tmp/velto-fuzz-notes-" + std::to_string(static_cast<long>(getpid())) + ".core";
    return path;
}

uint32_t Word(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// An ELF32 core file: one PT_LOAD of 4 bytes and one PT_NOTE of the notes.
std::vector<uint8_t> CoreFile(const uint8_t* notes, size_t length) {
    constexpr uint32_t kPhoff = 52;
    constexpr uint32_t kData = kPhoff + 2 * 32;
    std::vector<uint8_t> file(kData + 4);
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(file.data(), ident, sizeof ident);
    const auto set16 = [&](size_t at, uint16_t v) { std::memcpy(file.data() + at, &v, 2); };
    const auto set32 = [&](size_t at, uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
    set16(16, 4);   // ET_CORE
    set16(18, 40);  // EM_ARM
    set32(20, 1);
    set32(28, kPhoff);
    set16(40, 52);
    set16(42, 32);
    set16(44, 2);
    set32(kPhoff + 0, 1);  // PT_LOAD
    set32(kPhoff + 4, kData);
    set32(kPhoff + 8, 0x20000000);
    set32(kPhoff + 16, 4);
    set32(kPhoff + 20, 4);
    set32(kPhoff + 32 + 0, 4);  // PT_NOTE
    set32(kPhoff + 32 + 4, kData + 4);
    set32(kPhoff + 32 + 16, static_cast<uint32_t>(length));
    set32(kPhoff + 32 + 28, 4);
    file.insert(file.end(), notes, notes + length);
    return file;
}

struct Expected {
    std::optional<uint32_t> r0;
    std::optional<uint32_t> pc;
    std::optional<uint32_t> s0;
};

// The notes walked by hand: 4-byte aligned headers, names and contents.
Expected Walk(const uint8_t* data, size_t length) {
    Expected out;
    bool chosen = false;
    size_t at = 0;
    while (length - at >= 12) {
        const uint32_t namesz = Word(data + at);
        const uint32_t descsz = Word(data + at + 4);
        const uint32_t type = Word(data + at + 8);
        const size_t name = at + 12;
        const uint64_t desc = name + ((uint64_t{namesz} + 3) & ~uint64_t{3});
        const uint64_t next = desc + ((uint64_t{descsz} + 3) & ~uint64_t{3});
        // The contents with their padding must fit, as libelf reads notes.
        if (next > length) {
            break;
        }
        const std::string_view owner(reinterpret_cast<const char*>(data + name), namesz);
        if (type == 1 && owner == std::string_view("CORE\0", 5) && descsz >= 72 + 72) {
            if (chosen) {
                break;
            }
            chosen = true;
            out.r0 = Word(data + desc + 72);
            out.pc = Word(data + desc + 72 + 15 * 4);
        } else if (type == 0x400 && owner == std::string_view("LINUX\0", 6) && chosen && !out.s0 &&
                   descsz >= 32 * 8 + 4) {
            out.s0 = Word(data + desc);
        }
        at = static_cast<size_t>(next);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    const std::vector<uint8_t> file = CoreFile(data, length);
    FILE* out = std::fopen(Path().c_str(), "wb");
    Require(out != nullptr);
    Require(std::fwrite(file.data(), 1, file.size(), out) == file.size());
    std::fclose(out);

    auto core = velto::ElfFile::Open(Path());
    Require(core.ok());
    const auto read = velto::dump::CoreRegisters(*core);
    Require(read.ok());
    const Expected expected = Walk(data, length);
    const std::optional<velto::dump::CpuRegisters>& regs = *read;
    Require(regs.has_value() == expected.r0.has_value());
    if (!regs) {
        return 0;
    }
    Require(regs->Find("r0") == expected.r0);
    Require(regs->Find("pc") == expected.pc);
    Require(regs->Find("s0") == expected.s0);
    for (const char* name : {"r12", "sp", "lr", "cpsr"}) {
        Require(regs->Find(name).has_value());
    }
    for (const char* name : {"s1", "s31", "fpscr"}) {
        Require(regs->Find(name).has_value() == expected.s0.has_value());
    }
    return 0;
}
