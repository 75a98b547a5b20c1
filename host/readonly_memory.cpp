/*
 * Serves reads of a program's unwritable memory from its ELF file instead of the target.
 * ReadOnlyContents turns the loadable segments into sorted regions without overlaps, which the
 * binary search in Find relies on. Each read then goes whole to one side: a copy from a region if
 * Serves agrees, otherwise a read of the target.
 */
#include "host/readonly_memory.h"

#include <gelf.h>

#include <algorithm>
#include <cstring>

namespace velto {

Result<std::vector<Region>> ReadOnlyContents(const ElfFile& elf) {
    auto headers = elf.ProgramHeaders();
    if (!headers)
        return headers.error();
    std::vector<Region> out;
    for (const ProgramHeader& header : *headers) {
        // An end of exactly 2^32 is accepted: 0xFFFFF000 with 0x1000 bytes stays, one byte more is
        // skipped. This keeps the cast of vaddr below lossless.
        if (header.type != PT_LOAD || header.filesz == 0 || (header.flags & PF_W) != 0 ||
            header.vaddr + header.filesz > (uint64_t{1} << 32))
            continue;
        auto bytes = elf.Contents(header);
        if (!bytes)
            continue;
        const std::size_t n = std::min<std::size_t>(bytes->size(), header.filesz);
        out.push_back({static_cast<uint32_t>(header.vaddr),
                       std::vector<uint8_t>(bytes->begin(), bytes->begin() + n),
                       "read-only segment of '" + elf.Name() + "'"});
    }
    std::sort(out.begin(), out.end(),
              [](const Region& a, const Region& b) { return a.address < b.address; });
    // Segments that overlap an earlier one are left out: which one the
    // target holds is not known.
    std::vector<Region> disjoint;
    // Each region is compared with the last one kept, not the last one seen: of 0x0-0x100,
    // 0x80-0x200 and 0x100-0x180, the second is dropped and the third stays.
    for (Region& r : out) {
        if (disjoint.empty() || disjoint.back().End() <= r.address)
            disjoint.push_back(std::move(r));
    }
    return disjoint;
}

ReadOnlyFromProgram::ReadOnlyFromProgram(MemorySource& target, std::vector<Region> readOnly)
    : target_(target), regions_(std::move(readOnly)) {
    std::sort(regions_.begin(), regions_.end(),
              [](const Region& a, const Region& b) { return a.address < b.address; });
}

const Region* ReadOnlyFromProgram::Find(uint32_t address, std::size_t size) const {
    // Finds the first region that starts above the address; as regions are disjoint, only the one
    // before it can hold the address.
    auto it = std::upper_bound(regions_.begin(), regions_.end(), address,
                               [](uint32_t a, const Region& r) { return a < r.address; });
    if (it == regions_.begin())
        return nullptr;
    --it;
    // The sum is 64-bit so that a read near the top of the address space cannot wrap. A read that
    // runs from one region into an adjacent one gets null.
    return uint64_t{address} + size <= it->End() ? &*it : nullptr;
}

bool ReadOnlyFromProgram::Serves(uint32_t address, std::size_t size) const {
    return trusted_ && size > 0 && Find(address, size) != nullptr;
}

Result<std::size_t> ReadOnlyFromProgram::Read(uint32_t address, std::span<uint8_t> out) {
    if (!Serves(address, out.size()))
        return target_.Read(address, out);
    // Serves has just found this region with the same arguments, so the result is not null.
    const Region& r = *Find(address, out.size());
    std::memcpy(out.data(), r.bytes.data() + (address - r.address), out.size());
    return out.size();
}

}  // namespace velto
