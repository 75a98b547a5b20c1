// SPDX-License-Identifier: Apache-2.0
#include "host/top/batch_read.h"

#include <algorithm>

namespace velto::top {
namespace {

// Neighbours this close are read in one packet: the bytes between cost
// less than a packet's framing.
constexpr uint32_t kMergeGap = 16;

struct Planned {
    // Covers all the parts and any gaps between them; the parts are kept so that ReadBatch can ask
    // for them one by one.
    ByteRange packet;
    std::vector<ByteRange> parts;  // the ranges it serves
};

std::vector<Planned> Plan(std::span<const ByteRange> ranges, std::size_t chunk) {
    std::vector<ByteRange> pieces;
    for (const ByteRange& r : ranges) {
        // Cut to the packet size, and to the end of the address space.
        uint64_t at = r.address;
        // The sum is made in 64 bits, as it can pass 2^32: 0xFFFFFFF0 with size 0x20 ends at
        // 0x100000000, which leaves 16 bytes. chunk must not be 0, or the loop below would not
        // advance.
        const uint64_t end = std::min<uint64_t>(uint64_t{r.address} + r.size, uint64_t{1} << 32);
        while (at < end) {
            const uint64_t n = std::min<uint64_t>(end - at, chunk);
            pieces.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(n)});
            at += n;
        }
    }
    // With the pieces in address order, each one needs comparing only with the last packet
    // planned.
    std::sort(pieces.begin(), pieces.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.address < b.address; });
    std::vector<Planned> plan;
    for (const ByteRange& p : pieces) {
        const uint64_t end = uint64_t{p.address} + p.size;
        if (!plan.empty()) {
            Planned& last = plan.back();
            const uint64_t lastEnd = uint64_t{last.packet.address} + last.packet.size;
            // The larger end counts, since a piece may lie wholly inside the packet. A packet at
            // 0x100 of 8 bytes and a piece at 0x110 of 4 give 0x14 bytes; the gap of 8 is within
            // kMergeGap, so they merge if chunk is at least 20.
            const uint64_t merged = std::max(lastEnd, end) - last.packet.address;
            if (p.address <= lastEnd + kMergeGap && merged <= chunk) {
                last.packet.size = static_cast<uint32_t>(merged);
                last.parts.push_back(p);
                continue;
            }
        }
        plan.push_back({p, {p}});
    }
    return plan;
}

// The status returned is for the exchange as a whole; a single packet's failure stays in its own
// entry of replies, which are replaced on success.
Status Send(gdb::Client& client, const std::vector<ByteRange>& packets,
            std::vector<Result<std::vector<uint8_t>>>& replies) {
    auto answered = client.ReadPackets(packets);
    if (!answered) {
        return answered.error();
    }
    replies = std::move(*answered);
    return {};
}

}  // namespace

void Fetched::Add(uint32_t address, std::vector<uint8_t> bytes) {
    if (!bytes.empty()) {
        pieces_.push_back({address, std::move(bytes)});
    }
}

// Pieces are not joined here, so a range that spans two adjoining reads gives none; Copy handles
// that case. The span points into the stored bytes and must not be used after Clear.
std::optional<std::span<const uint8_t>> Fetched::Get(uint32_t address, uint32_t size) const {
    for (const Piece& p : pieces_) {
        if (address >= p.address &&
            uint64_t{address} + size <= uint64_t{p.address} + p.bytes.size()) {
            return std::span<const uint8_t>(p.bytes).subspan(address - p.address, size);
        }
    }
    return std::nullopt;
}

std::span<const uint8_t> Fetched::From(uint32_t address, uint32_t max) const {
    std::span<const uint8_t> best;
    for (const Piece& p : pieces_) {
        if (address >= p.address && address - p.address < p.bytes.size()) {
            const auto run = std::span<const uint8_t>(p.bytes).subspan(address - p.address);
            if (run.size() > best.size()) {
                best = run.first(std::min<std::size_t>(run.size(), max));
            }
        }
    }
    return best;
}

std::size_t Fetched::Copy(uint32_t address, std::span<uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        // Each turn continues at the first byte not yet copied. With reads of 16 bytes at 0x100
        // and 8 at 0x110, 16 bytes from 0x108 take 8 from each.
        const auto run =
            From(address + static_cast<uint32_t>(done), static_cast<uint32_t>(out.size() - done));
        if (run.empty()) {
            break;
        }
        std::copy(run.begin(), run.end(), out.begin() + static_cast<std::ptrdiff_t>(done));
        done += run.size();
    }
    return done;
}

Result<std::size_t> FetchedMemory::Read(uint32_t address, std::span<uint8_t> out) {
    const std::size_t held = fetched_.Copy(address, out);
    if (held == out.size()) {
        return held;
    }
    const uint32_t at = address + static_cast<uint32_t>(held);
    const uint32_t size = static_cast<uint32_t>(out.size() - held);
    // Only the first byte not held is looked up. If it was asked for before, the read ends short
    // there instead of being noted again, which lets the repeated runs come to an end.
    for (const ByteRange& r : asked_) {
        if (at >= r.address && uint64_t{at} < uint64_t{r.address} + r.size) {
            return held;  // asked for and not read: not there
        }
    }
    missing_.push_back({at, size});
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(held), out.end(), fill_);
    // The full length is returned although part of it is fill; the caller tells such a run by
    // misses() having grown.
    return out.size();
}

std::vector<ByteRange> FetchedMemory::TakeMissing(uint32_t below) {
    std::vector<ByteRange> out;
    for (const ByteRange& r : missing_) {
        out.push_back(r);
        // The bytes below a small read as a range of their own (where they
        // cannot be read, the bytes asked for still can).
        const uint32_t extra = r.size < below ? std::min(below, r.address) : 0;
        if (extra != 0) {
            out.push_back({r.address - extra, extra});
        }
    }
    missing_.clear();
    // The widened ranges are noted too, before anything is fetched, so the caller has to read the
    // returned ranges before it runs again: until then their bytes count as not there.
    for (const ByteRange& r : out) {
        asked_.push_back(r);
    }
    return out;
}

Status ReadBatch(gdb::Client& client, std::span<const ByteRange> ranges, Fetched& fetched) {
    const std::vector<Planned> plan = Plan(ranges, client.memoryChunk());
    if (plan.empty()) {
        return {};
    }
    std::vector<ByteRange> packets;
    for (const Planned& p : plan) {
        packets.push_back(p.packet);
    }
    std::vector<Result<std::vector<uint8_t>>> replies;
    if (auto st = Send(client, packets, replies); !st) {
        return st;
    }
    std::vector<ByteRange> again;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        // Replies are matched to packets by index, so both must be in the same order.
        if (replies[i]) {
            fetched.Add(plan[i].packet.address, std::move(*replies[i]));
        } else if (replies[i].error().code == Errc::kTargetError && plan[i].parts.size() > 1) {
            // A packet with a single part is not repeated, as the second request would be the same
            // as the first.
            again.insert(again.end(), plan[i].parts.begin(), plan[i].parts.end());
        }
    }
    if (again.empty()) {
        return {};
    }
    // The parts go out unmerged, each already cut to the packet size by Plan. The first replies
    // can be overwritten, as their bytes have been moved into fetched.
    if (auto st = Send(client, again, replies); !st) {
        return st;
    }
    for (std::size_t i = 0; i < again.size(); ++i) {
        // A part refused again is left out of fetched without an error, and the caller finds out
        // when it looks the bytes up.
        if (replies[i]) {
            fetched.Add(again[i].address, std::move(*replies[i]));
        }
    }
    return {};
}

}  // namespace velto::top
