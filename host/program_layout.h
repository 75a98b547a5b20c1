// SPDX-License-Identifier: Apache-2.0
// What the program itself says of the target's memory, to compare with
// what the target holds: its loadable segments by kind, its code, and the
// bytes and words of the kernel it defines.
#ifndef VELTO_HOST_PROGRAM_LAYOUT_H
#define VELTO_HOST_PROGRAM_LAYOUT_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/elf_file.h"
#include "host/memory_source.h"
#include "host/result.h"
#include "host/target.h"

namespace velto {

// The loadable segments of the program, by kind, and what of the kernel
// the program itself holds, to compare with the target's memory.
struct ProgramLayout {
    std::string name;                 // the program file, for messages
    std::vector<ByteRange> readOnly;  // code and constants (no write flag)
    std::vector<ByteRange> writable;  // data and zero-filled data
    std::vector<ByteRange> code;      // executable sections (else segments)
    // Bytes of the program to compare with the target's: the first bytes
    // of each read-only segment, and the code of the kernel's port symbols.
    struct Sample {
        uint32_t address = 0;
        std::vector<uint8_t> bytes;
        std::string what;  // "" for a segment, else the symbol's name
    };
    std::vector<Sample> samples;
    // The kernel's version word (OS_Version) as the program's contents
    // hold it; none without symbols or when the program gives no value.
    struct Word {
        uint32_t address = 0;
        uint32_t value = 0;
    };
    std::optional<Word> kernelVersion;

    // True when address lies in one of ranges.
    static bool Inside(const std::vector<ByteRange>& ranges, uint32_t address);

    // symbols may be null: no version and no port symbols then.
    static Result<ProgramLayout> Of(const ElfFile& elf, const SymbolSource* symbols = nullptr);
};

}  // namespace velto

#endif
