// SPDX-License-Identifier: Apache-2.0
#include "host/proxy/program_ranges.h"

#include <gelf.h>

#include <algorithm>
#include <cstdint>

namespace velto::proxy {
namespace {

// Turns the 64-bit segment fields of an ELF file into 32-bit address ranges: LoadableRanges picks
// the segments and Add clips each range at 4 GiB, dropping the empty ones.
void Add(std::vector<ByteRange>& out, uint64_t address, uint64_t size) {
    constexpr uint64_t kSpaceEnd = uint64_t{1} << 32;
    if (size == 0 || address >= kSpaceEnd)
        return;
    // Capping size before the sum keeps a huge memsz from wrapping 64 bits. Address 0xFFFFF000
    // with size 0x2000 ends at 2^32, leaving 0x1000 bytes.
    uint64_t end = std::min(address + std::min(size, kSpaceEnd), kSpaceEnd);
    out.push_back({static_cast<uint32_t>(address),
                   static_cast<uint32_t>(std::min<uint64_t>(end - address, UINT32_MAX))});
}

}  // namespace

velto::Result<std::vector<ByteRange>> LoadableRanges(const ElfFile& elf) {
    auto headers = elf.ProgramHeaders();
    if (!headers)
        return headers.error();
    std::vector<ByteRange> out;
    for (const ProgramHeader& header : *headers) {
        if (header.type != PT_LOAD)
            continue;
        Add(out, header.vaddr, header.memsz);
        // filesz, not memsz: zero-filled bytes have no stored copy.
        if (header.paddr != header.vaddr)
            Add(out, header.paddr, header.filesz);
    }
    return out;
}

}  // namespace velto::proxy
