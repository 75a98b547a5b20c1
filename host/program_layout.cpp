// SPDX-License-Identifier: Apache-2.0
#include "host/program_layout.h"

#include <gelf.h>

#include <algorithm>
#include <array>

#include "host/kernel_model.h"
#include "host/memory.h"
#include "plugin/le_word.h"

namespace velto {
namespace {

// Turns an ELF file into the address ranges and byte samples that a target's memory can be
// compared with. ProgramLayout::Of sorts the PT_LOAD segments into writable and read-only ranges,
// samples the start of the read-only ones, and takes the code ranges from the section table. Given
// symbols, it also loads the segments' contents, from which ProgramBytes cuts the port's code and
// the kernel's version word. A failed read ends Of with its error, while a symbol outside the
// contents is left out.
constexpr size_t kSampleBytes = 64;
// Caps a port symbol's sample, and is also the length taken when the symbol has no size.
constexpr size_t kPortSampleBytes = 16;

// The program's own bytes at [address, address + n), when its contents
// hold all of them.
Result<std::optional<std::vector<uint8_t>>> ProgramBytes(const std::vector<Region>& regions,
                                                         uint32_t address, size_t n) {
    for (const Region& region : regions) {
        // Added in 64 bits so that a range near the top cannot wrap: 0xFFFFFFF8 + 16 gives
        // 0x100000008, not 8. The bytes must lie in one region; a range across two adjoining ones
        // is not found.
        if (address >= region.address && uint64_t{address} + n <= region.End()) {
            std::vector<uint8_t> bytes(n);
            if (auto read = region.ReadAt(address - region.address, bytes); !read) {
                return read.error();
            }
            return std::optional(std::move(bytes));
        }
    }
    // Not an error: callers skip an address that the program's contents do not hold.
    return std::optional<std::vector<uint8_t>>();
}

// The executable sections, which tell code from the constants and data
// that share a segment with it (on the ARM port all of them do).
std::vector<ByteRange> CodeSections(const ElfFile& elf) {
    std::vector<ByteRange> code;
    for (Elf_Scn* scn = elf_nextscn(elf.Handle(), nullptr); scn != nullptr;
         scn = elf_nextscn(elf.Handle(), scn)) {
        GElf_Shdr header;
        // The address check comes before the narrowing cast below, which would otherwise fold a
        // high address into the 32-bit space.
        if (gelf_getshdr(scn, &header) == nullptr || header.sh_size == 0 ||
            header.sh_addr > UINT32_MAX || (header.sh_flags & SHF_ALLOC) == 0 ||
            (header.sh_flags & SHF_EXECINSTR) == 0) {
            continue;
        }
        code.push_back({static_cast<uint32_t>(header.sh_addr),
                        static_cast<uint32_t>(std::min<uint64_t>(header.sh_size, UINT32_MAX))});
    }
    return code;
}

}  // namespace

// Ranges are half-open: one at 0x1000 of size 0x100 holds 0x10FF but not 0x1100.
bool ProgramLayout::Inside(const std::vector<ByteRange>& ranges, uint32_t address) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const ByteRange& r) {
        return address >= r.address && uint64_t{address} < uint64_t{r.address} + r.size;
    });
}

Result<ProgramLayout> ProgramLayout::Of(const ElfFile& elf, const SymbolSource* symbols) {
    auto headers = elf.ProgramHeaders();
    if (!headers) {
        return headers.error();
    }
    ProgramLayout layout;
    layout.name = elf.Name();
    std::vector<ByteRange> executable;
    for (const ProgramHeader& header : *headers) {
        if (header.type != PT_LOAD || header.memsz == 0 || header.vaddr > UINT32_MAX) {
            continue;
        }
        // Clipped at the end of the 32-bit space: vaddr 0xFFFFF000 with memsz 0x2000 keeps 0x1000.
        // From vaddr 0 the result can be 2^32, which the range's 32-bit size cannot hold, hence
        // the second cap below.
        const uint64_t size = std::min<uint64_t>(header.memsz, (uint64_t{1} << 32) - header.vaddr);
        const ByteRange range{static_cast<uint32_t>(header.vaddr),
                              static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu))};
        if ((header.flags & PF_X) != 0) {
            executable.push_back(range);
        }
        // Writable segments get no sample, since a running program may have changed their bytes.
        if ((header.flags & PF_W) != 0) {
            layout.writable.push_back(range);
            continue;
        }
        layout.readOnly.push_back(range);
        const auto bytes = elf.Contents(header);
        // Bounded by filesz because memory beyond it has no bytes in the file: a filesz of 20
        // gives a 20-byte sample.
        const uint64_t n = std::min<uint64_t>({header.filesz, kSampleBytes, size});
        if (n > 0 && bytes) {
            std::vector<uint8_t> sample(static_cast<size_t>(n));
            if (auto read = bytes->ReadAt(0, std::as_writable_bytes(std::span(sample))); !read) {
                return read.error();
            }
            layout.samples.push_back({range.address, std::move(sample), ""});
        }
    }
    layout.code = CodeSections(elf);
    // Without executable sections, as in a file stripped of its section table, whole executable
    // segments stand in, constants included.
    if (layout.code.empty()) {
        layout.code = std::move(executable);
    }
    if (symbols == nullptr) {
        return layout;
    }
    auto contents = LoadSegments(elf);
    if (!contents) {
        return contents.error();
    }
    // Compared first, in this order: the port's code tells more than a
    // segment's start.
    // The symbols that name the kernel's port, and its task-switch code, as
    // the plug-in probes them.
    const KernelModel kernel = KernelModel::Of(*symbols);
    std::vector<Sample> port;
    for (const KernelSymbol& code : kernel.PortCode()) {
        const auto& symbol = code.extent;
        const char* name = code.name;
        if (!symbol || symbol->value == 0) {
            continue;
        }
        const uint32_t address = symbol->value & ~1u;  // a Thumb function's address
        // A size of 6 samples 6 bytes; sizes of 200 and 0 both sample 16.
        const size_t n =
            symbol->size != 0 ? std::min<size_t>(symbol->size, kPortSampleBytes) : kPortSampleBytes;
        auto bytes = ProgramBytes(*contents, address, n);
        if (!bytes) {
            return bytes.error();
        }
        if (*bytes) {
            port.push_back({address, std::move(**bytes), name});
        }
    }
    layout.samples.insert(layout.samples.begin(), port.begin(), port.end());
    if (const auto version = kernel.Version(); version && version->value != 0) {
        auto bytes = ProgramBytes(*contents, version->value, 4);
        if (!bytes) {
            return bytes.error();
        }
        if (*bytes) {
            layout.kernelVersion = Word{version->value, LE_Word((*bytes)->data())};
        }
    }
    return layout;
}

}  // namespace velto
