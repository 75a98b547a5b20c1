// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/readonly_overlay.h"

#include <algorithm>
#include <cstring>

namespace velto::gdb {

ReadOnlyOverlay::ReadOnlyOverlay(MemorySource& target, std::vector<Region> readOnly)
    : target_(target) {
    // The sort is stable so that, of two regions that start at the same address, the one given
    // first comes first and is the one kept below.
    std::stable_sort(readOnly.begin(), readOnly.end(),
                     [](const Region& a, const Region& b) { return a.address < b.address; });
    for (Region& r : readOnly) {
        // An overlapping region is dropped whole, not trimmed: after [0x100, 0x200), one starting
        // at 0x180 goes and one at 0x200 stays. Find looks at a single candidate and relies on
        // this.
        if (!r.bytes.empty() && (regions_.empty() || regions_.back().End() <= r.address))
            regions_.push_back(std::move(r));
    }
}

const Region* ReadOnlyOverlay::Find(uint32_t address, std::size_t size) const {
    auto it = std::upper_bound(regions_.begin(), regions_.end(), address,
                               [](uint32_t a, const Region& r) { return a < r.address; });
    if (it == regions_.begin())
        return nullptr;
    --it;
    // Added in 64 bits so that a read at the top of the address space cannot wrap: 0xFFFFFFF0 +
    // 0x20 gives 0x100000010, not 0x10.
    return uint64_t{address} + size <= it->End() ? &*it : nullptr;
}

bool ReadOnlyOverlay::Serves(uint32_t address, std::size_t size) const {
    return trusted_ && size > 0 && Find(address, size) != nullptr;
}

Result<std::size_t> ReadOnlyOverlay::Read(uint32_t address, std::span<uint8_t> out) {
    if (!Serves(address, out.size()))
        return target_.Read(address, out);
    const Region& r = *Find(address, out.size());
    std::memcpy(out.data(), r.bytes.data() + (address - r.address), out.size());
    return out.size();
}

}  // namespace velto::gdb
