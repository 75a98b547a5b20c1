// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/readonly_overlay.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace velto::gdb {
namespace {

// Answers memory reads from a sorted, disjoint list of program segments when trust is on, and
// hands other reads to the wrapped target. Trust and TrustVerified set the state of each segment;
// Serves, Read and WillRead then act on that state, so one of the two must run before anything is
// served from the program. A segment without a checksum answer is compared in blocks during Read,
// and a mismatch there changes the state for later calls too. Findings gather as text until they
// are taken.
std::string Hex8(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", v);
    return text;
}

}  // namespace

// Works from the top bit down: each byte enters at bits 24 to 31, and eight shifts fold it in.
// Empty input returns the start value 0xFFFFFFFF.
uint32_t GdbCrc32(std::span<const uint8_t> bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (const uint8_t b : bytes) {
        crc ^= uint32_t{b} << 24;
        for (int i = 0; i < 8; ++i)
            crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

ReadOnlyOverlay::ReadOnlyOverlay(MemorySource& target, std::vector<Region> readOnly)
    : target_(target) {
    // Stable, so of two regions at the same address the one given first is kept.
    std::stable_sort(readOnly.begin(), readOnly.end(),
                     [](const Region& a, const Region& b) { return a.address < b.address; });
    for (Region& r : readOnly) {
        // Comparing with the last kept segment is enough because the list is sorted. With 0x1000
        // to 0x2000 kept, a region at 0x1800 is dropped whole, while one at 0x2000 is kept. Find
        // relies on this.
        if (!r.bytes.empty() && (segments_.empty() || segments_.back().region.End() <= r.address))
            segments_.push_back({std::move(r), State::kVerified, {}});
    }
}

void ReadOnlyOverlay::Trust(bool on) {
    trusted_ = on && !segments_.empty();
    // Also clears an earlier kDiffers, so a new decision starts afresh.
    for (Segment& s : segments_)
        s.state = State::kVerified;
}

void ReadOnlyOverlay::TrustVerified(const TargetCrc& crc) {
    trusted_ = !segments_.empty();
    for (Segment& s : segments_) {
        const Region& r = s.region;
        const auto size = static_cast<uint32_t>(r.bytes.size());
        const std::optional<uint32_t> theirs = crc ? crc(r.address, size) : std::nullopt;
        if (!theirs) {
            s.state = State::kByBlock;
            // Rounds up so that a short tail has its own flag: 600 bytes give (600 + 255) / 256 =
            // 3 blocks. Flags from an earlier call are discarded.
            s.checked.assign((size + kBlock - 1) / kBlock, false);
            continue;
        }
        if (*theirs == GdbCrc32(r.bytes)) {
            s.state = State::kVerified;
            findings_.push_back("the read-only segment at " + Hex8(r.address) + " (" +
                                std::to_string(size) + " bytes) matches the program (qCRC)");
        } else {
            // A checksum cannot tell where the difference lies, so the start of the segment is
            // reported.
            Differs(s, r.address, "its checksum (qCRC)");
        }
    }
}

void ReadOnlyOverlay::Differs(Segment& segment, uint32_t at, const char* how) {
    segment.state = State::kDiffers;
    findings_.push_back("warning: the target's read-only memory at " + Hex8(at) +
                        " differs from the program, found by " + how + ": the segment at " +
                        Hex8(segment.region.address) + " (" +
                        std::to_string(segment.region.bytes.size()) +
                        " bytes) is read from the target from now on, not from the program file "
                        "(the target holds another build, or its flash was changed)");
}

const ReadOnlyOverlay::Segment* ReadOnlyOverlay::Find(uint32_t address, std::size_t size) const {
    // Finds the first segment that starts after address; the one before it is the only one that
    // can hold address.
    auto it = std::upper_bound(segments_.begin(), segments_.end(), address,
                               [](uint32_t a, const Segment& s) { return a < s.region.address; });
    if (it == segments_.begin())
        return nullptr;
    --it;
    // The sum is 64 bits wide so that a read near the top of the address space does not wrap:
    // 0xFFFFFFF0 + 0x20 gives 0x100000010, not 0x10. A read that runs on into an adjacent segment
    // gets null as well.
    return uint64_t{address} + size <= it->region.End() ? &*it : nullptr;
}

ReadOnlyOverlay::Segment* ReadOnlyOverlay::Find(uint32_t address, std::size_t size) {
    return const_cast<Segment*>(std::as_const(*this).Find(address, size));
}

bool ReadOnlyOverlay::Serves(uint32_t address, std::size_t size) const {
    // Refusing size 0 also keeps size - 1 in CheckBlocks from wrapping.
    const Segment* s = trusted_ && size > 0 ? Find(address, size) : nullptr;
    return s != nullptr && s->state != State::kDiffers;
}

Result<bool> ReadOnlyOverlay::CheckBlocks(Segment& segment, uint32_t address, std::size_t size) {
    const Region& r = segment.region;
    const std::size_t first = (address - r.address) / kBlock;
    // The last byte decides the last block: 32 bytes at offset 240 end at 271, so blocks 0 and 1
    // are checked.
    const std::size_t last = (address - r.address + size - 1) / kBlock;
    // The blocks to check in one batch, as a one-off: a reader that plans
    // a stop's reads from the last stop's would otherwise fetch them again
    // at every stop, though they are served from the program from now on.
    std::vector<ByteRange> blocks;
    for (std::size_t b = first; b <= last; ++b) {
        if (!segment.checked[b]) {
            const std::size_t offset = b * kBlock;
            blocks.push_back(
                {static_cast<uint32_t>(r.address + offset),
                 static_cast<uint32_t>(std::min<std::size_t>(kBlock, r.bytes.size() - offset))});
        }
    }
    if (blocks.empty())
        return true;  // checked already: the usual case, every read of the code
    // Only a lost or silent link ends the check here; after other errors the blocks are still read
    // one by one below.
    if (auto st = target_.WillRead(blocks);
        !st && (st.error().code == Errc::kClosed || st.error().code == Errc::kTimeout))
        return st.error();
    std::vector<uint8_t> theirs;
    for (std::size_t b = first; b <= last; ++b) {
        if (segment.checked[b])
            continue;
        const std::size_t offset = b * kBlock;
        const std::size_t n = std::min<std::size_t>(kBlock, r.bytes.size() - offset);
        theirs.resize(n);
        const auto at = static_cast<uint32_t>(r.address + offset);
        auto read = target_.Read(at, theirs);
        // Returns before the flag is set, so the next read of this block compares it again.
        if (!read && (read.error().code == Errc::kClosed || read.error().code == Errc::kTimeout))
            return read.error();
        // Memory the target cannot show (a dump without its flash) is not
        // a difference: the program's bytes stand in for it, as trusted.
        if (read && *read == n &&
            !std::equal(theirs.begin(), theirs.end(), r.bytes.begin() + offset)) {
            Differs(segment, at, "a block read as gdb first asked for it");
            return false;
        }
        segment.checked[b] = true;
    }
    return true;
}

Result<std::size_t> ReadOnlyOverlay::Read(uint32_t address, std::span<uint8_t> out) {
    if (!Serves(address, out.size()))
        return target_.Read(address, out);
    Segment& s = *Find(address, out.size());
    if (s.state == State::kByBlock) {
        auto same = CheckBlocks(s, address, out.size());
        if (!same)
            return same.error();
        // CheckBlocks has just marked the segment as differing, so the whole read goes to the
        // target, including blocks that compared equal.
        if (!*same)
            return target_.Read(address, out);
    }
    const Region& r = s.region;
    std::memcpy(out.data(), r.bytes.data() + (address - r.address), out.size());
    return out.size();
}

Status ReadOnlyOverlay::WillRead(std::span<const ByteRange> ranges) {
    std::vector<ByteRange> fromTarget;
    for (const ByteRange& r : ranges) {
        // Ranges in a segment still checked by blocks are held back too, since CheckBlocks
        // announces the blocks it needs itself.
        if (!Serves(r.address, r.size))
            fromTarget.push_back(r);
    }
    return target_.WillRead(fromTarget);
}

}  // namespace velto::gdb
