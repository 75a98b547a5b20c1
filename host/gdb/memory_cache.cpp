// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/memory_cache.h"

#include <algorithm>

namespace velto::gdb {
namespace {

// Ends are kept in 64 bits because the exclusive end of a range reaching the top of the 32-bit
// space is 2^32, which a uint32_t would wrap to 0.
constexpr uint64_t kSpaceEnd = uint64_t{1} << 32;
// Bounds the suspects_ map. Past this many entries a failed widened packet is still narrowed down
// by Take, only no longer remembered.
constexpr std::size_t kMaxSuspects = 256;

// Copies the part of [at, at + bytes) that falls in [address, address + out).
void CopyOverlap(uint64_t at, std::span<const uint8_t> bytes, uint64_t address,
                 std::span<uint8_t> out) {
    // Both ranges are clipped in target addresses first and turned into offsets afterwards. An
    // empty `out` gives to <= address <= from, so nothing is copied; Prefetch relies on this when
    // it calls FindGaps with no buffer.
    uint64_t from = std::max(at, address);
    uint64_t to = std::min(at + bytes.size(), address + out.size());
    if (from >= to)
        return;
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from - at), to - from,
                out.begin() + static_cast<std::ptrdiff_t>(from - address));
}

}  // namespace

// Sorts the ranges and sweeps them once, letting a packet that runs past the end of one range
// count towards the next. With chunk 8, the ranges [0, 10) and [4, 20) take two packets for the
// first (covered becomes 16) and one more from 16, so 3 in all. Empty ranges are dropped, and a
// chunk of 0 gives 0 rather than a division by zero.
uint64_t MinimalPacketCount(std::span<const ByteRange> ranges, std::size_t chunk) {
    if (chunk == 0)
        return 0;
    std::vector<std::pair<uint64_t, uint64_t>> sorted;
    for (const auto& r : ranges) {
        if (r.size != 0)
            sorted.emplace_back(r.address, std::min(uint64_t{r.address} + r.size, kSpaceEnd));
    }
    std::sort(sorted.begin(), sorted.end());
    // Greedy: each packet starts at the first byte not yet covered.
    uint64_t packets = 0;
    uint64_t covered = 0;  // every used byte below this is covered
    for (const auto& [from, to] : sorted) {
        uint64_t at = std::max(from, covered);
        if (at >= to)
            continue;
        uint64_t n = (to - at + chunk - 1) / chunk;
        packets += n;
        covered = at + n * chunk;
    }
    return packets;
}

MemoryCache::MemoryCache(Client& client, CacheOptions options)
    : client_(client), options_(options), generation_(client.generation()) {
    // Plan takes addresses modulo blockSize, so 0 must not get through; 1 means no alignment at
    // all.
    if (options_.blockSize == 0)
        options_.blockSize = 1;
}

Status MemoryCache::WillRead(std::span<const ByteRange> ranges) {
    if (auto st = Prefetch(ranges, kWillReadDepth); !st)
        return st;
    // Must follow Prefetch: its Sync may call Invalidate, which clears oneOff_, and would take
    // these ranges with it. Joining lets a read that spans two neighbouring ranges still count as
    // one-off.
    oneOff_.insert(oneOff_.end(), ranges.begin(), ranges.end());
    oneOff_ = JoinRanges(std::move(oneOff_));
    return {};
}

void MemoryCache::Invalidate() {
    // Dropping a cache that holds no bytes is not counted. The suspects and one-off ranges go
    // along with the data, while accesses_ and generation_ are left to the callers.
    if (!extents_.empty())
        ++stats_.invalidations;
    extents_.clear();
    suspects_.clear();
    oneOff_.clear();
    cachedBytes_ = 0;
}

void MemoryCache::ClipToSuspects(Gap& gap) const {
    for (const auto& [start, end] : suspects_) {
        if (end <= gap.start) {
            gap.low = std::max(gap.low, end);
        } else if (start >= gap.end) {
            gap.high = std::min(gap.high, start);
        } else {
            // It overlaps the asked-for bytes: fetch just those.
            gap.low = gap.start;
            gap.high = gap.end;
        }
    }
}

// Runs before each look at extents_ on the read paths, since cached bytes are valid for one client
// generation only. Accesses recorded so far then belong to earlier generations, which currentFrom_
// marks for TakeEarlierAccesses.
void MemoryCache::Sync() {
    if (client_.generation() != generation_) {
        Invalidate();
        generation_ = client_.generation();
        currentFrom_ = accesses_.size();
    }
}

std::vector<ByteRange> MemoryCache::TakeEarlierAccesses() {
    if (generation_ != client_.generation())
        return TakeAccesses();  // nothing read since the target changed
    // Splits the record at currentFrom_: with 5 accesses and currentFrom_ at 3, the first 3 are
    // returned and 2 stay. Resetting the mark to 0 makes those 2 the current ones, so a repeated
    // call returns nothing until the generation changes.
    std::vector<ByteRange> earlier(accesses_.begin(),
                                   accesses_.begin() + static_cast<std::ptrdiff_t>(currentFrom_));
    accesses_.erase(accesses_.begin(),
                    accesses_.begin() + static_cast<std::ptrdiff_t>(currentFrom_));
    currentFrom_ = 0;
    return earlier;
}

Status MemoryCache::Write(uint32_t address, std::span<const uint8_t> data) {
    auto st = client_.Write(address, data);
    // The cache is dropped whether or not the write succeeded. Taking over the client's generation
    // right after keeps the next Sync from dropping the cache a second time for the same write.
    Invalidate();
    generation_ = client_.generation();
    return st;
}

// Adds bytes that must not overlap any extent; callers ensure this by fetching only gaps. Extents
// that touch are merged here, which keeps the map disjoint and lets FindGaps treat the end of an
// extent as the start of a real hole.
void MemoryCache::Insert(uint64_t at, std::vector<uint8_t> bytes) {
    if (bytes.empty())
        return;
    // Over the limit everything is dropped, not just the oldest data, and the new bytes are then
    // stored even if they alone exceed maxBytes. This has to come before lower_bound, because
    // clearing the map would leave its iterator dangling.
    if (cachedBytes_ + bytes.size() > options_.maxBytes)
        Invalidate();
    cachedBytes_ += bytes.size();
    auto next = extents_.lower_bound(at);
    // Join the extent that ends where this one starts.
    if (next != extents_.begin()) {
        auto prev = std::prev(next);
        if (prev->first + prev->second.size() == at) {
            prev->second.insert(prev->second.end(), bytes.begin(), bytes.end());
            // The new bytes may fill the hole exactly: with [0, 16) and [32, 48) cached, inserting
            // [16, 32) leaves the single extent [0, 48). cachedBytes_ needs no change, since
            // joining only moves bytes.
            if (next != extents_.end() && next->first == prev->first + prev->second.size()) {
                prev->second.insert(prev->second.end(), next->second.begin(), next->second.end());
                extents_.erase(next);
            }
            return;
        }
    }
    // And the one that starts where this one ends.
    if (next != extents_.end() && next->first == at + bytes.size()) {
        bytes.insert(bytes.end(), next->second.begin(), next->second.end());
        extents_.erase(next);
    }
    extents_.emplace(at, std::move(bytes));
}

Result<std::size_t> MemoryCache::Read(uint32_t address, std::span<uint8_t> out) {
    return ReadBounded(address, out, 0, kSpaceEnd, options_.readAhead);
}

Result<std::size_t> MemoryCache::ReadWithin(uint32_t address, std::span<uint8_t> out,
                                            ByteRange within, bool readAhead) {
    // Plan computes gap.start - gap.low and gap.high - gap.end unsigned, so the bounds must
    // enclose the asked-for bytes. If `within` leaves some of them out, the limits are stretched
    // just far enough to hold them.
    uint64_t lowest = within.address;
    uint64_t highest = std::min<uint64_t>(lowest + within.size, kSpaceEnd);
    // Never narrower than the asked-for bytes themselves.
    lowest = std::min<uint64_t>(lowest, address);
    highest =
        std::max<uint64_t>(highest, std::min<uint64_t>(uint64_t{address} + out.size(), kSpaceEnd));
    return ReadBounded(address, out, lowest, highest, readAhead && options_.readAhead);
}

void MemoryCache::FindGaps(uint64_t begin, uint64_t end, uint64_t lowest, uint64_t highest,
                           std::span<uint8_t> copyTo, std::vector<Gap>& gaps) const {
    uint64_t pos = begin;
    while (pos < end) {
        // The first extent that starts after pos; the one before it is therefore the only extent
        // that can contain pos.
        auto next = extents_.upper_bound(pos);
        uint64_t low = 0;
        if (next != extents_.begin()) {
            auto prev = std::prev(next);
            uint64_t prevEnd = prev->first + prev->second.size();
            if (prevEnd > pos) {
                CopyOverlap(prev->first, prev->second, begin, copyTo);
                pos = std::min(prevEnd, end);
                continue;
            }
            low = prevEnd;
        }
        uint64_t high = next == extents_.end() ? kSpaceEnd : next->first;
        uint64_t gapEnd = std::min(end, high);
        // With [0, 16) and [32, 48) cached, a read of [8, 40) copies 8 to 16, records the gap [16,
        // 32) with low 16 and high 32, then copies 32 to 40. Gaps come out in ascending order,
        // which ReadBounded needs to find the first unreadable byte.
        gaps.push_back({pos, gapEnd, std::max(low, lowest), std::min(high, highest)});
        pos = gapEnd;
    }
}

Result<std::size_t> MemoryCache::ReadBounded(uint32_t address, std::span<uint8_t> out,
                                             uint64_t lowest, uint64_t highest, bool readAhead) {
    // Halting a running target counts as a change (its stop drops the
    // cache): halt before looking, so that what this read fetches is kept.
    if (!out.empty() && client_.state() == TargetState::kRunning) {
        if (auto st = client_.EnsureHalted(); !st)
            return st.error();
    }
    Sync();
    ++stats_.reads;
    // The whole read has to lie inside one joined range; a partial overlap is still recorded. It
    // is evaluated after Sync, so ranges from an earlier generation no longer match.
    const auto oneOff = [&] {
        return std::any_of(oneOff_.begin(), oneOff_.end(), [&](const ByteRange& r) {
            return address >= r.address && uint64_t{address} + out.size() <= r.End();
        });
    };
    if (recording_ && !out.empty() && !oneOff()) {
        // The size is cut at the top of the address space, and to 0xFFFFFFFF because a read of all
        // 2^32 bytes from address 0 would not fit the 32-bit field.
        accesses_.push_back(
            {address, static_cast<uint32_t>(std::min<uint64_t>(
                          {out.size(), kSpaceEnd - address, uint64_t{0xFFFFFFFF}}))});
    }
    uint64_t begin = address;
    // A read that crosses the top is shortened: 32 bytes asked for at 0xFFFFFFF0 become 16, and
    // the returned count says so.
    uint64_t end = std::min<uint64_t>(begin + out.size(), kSpaceEnd);
    out = out.first(static_cast<std::size_t>(end - begin));

    // Serve what is cached and note the gaps between.
    std::vector<Gap> gaps;
    FindGaps(begin, end, lowest, highest, out, gaps);
    if (gaps.empty()) {
        ++stats_.hits;
        return out.size();
    }
    // Plan the packets of every gap, then send them in pipelined batches.
    std::vector<Packet> plan;
    for (std::size_t g = 0; g < gaps.size(); ++g)
        Plan(gaps[g], g, plan, readAhead);
    stats_.packets += plan.size();
    // At least one packet per batch, or a pipeline of 0 would never advance the loop.
    const std::size_t depth = std::max<std::size_t>(1, options_.pipeline);
    std::vector<ByteRange> batch;
    for (std::size_t next = 0; next < plan.size();) {
        std::size_t count = std::min(depth, plan.size() - next);
        std::vector<Result<std::vector<uint8_t>>> replies;
        if (count == 1) {
            replies.push_back(
                client_.ReadPacket(static_cast<uint32_t>(plan[next].at), plan[next].size));
        } else {
            batch.clear();
            for (std::size_t k = 0; k < count; ++k) {
                batch.push_back({static_cast<uint32_t>(plan[next + k].at),
                                 static_cast<uint32_t>(plan[next + k].size)});
            }
            auto r = client_.ReadPackets(batch);
            if (!r)
                return r.error();
            replies = std::move(*r);
        }
        for (std::size_t k = 0; k < count; ++k) {
            const Packet& p = plan[next + k];
            // Replies are taken in ascending address order, so the first stop reported is the
            // lowest unreadable byte asked for. Everything before it is already in `out`, making
            // stop - begin the readable prefix; later replies of the batch are discarded.
            auto stop = Take(p, gaps[p.gap], std::move(replies[k]), begin, out);
            if (!stop)
                return stop.error();
            if (*stop)
                return static_cast<std::size_t>(**stop - begin);
        }
        next += count;
    }
    return out.size();
}

void MemoryCache::Plan(const Gap& asked, std::size_t index, std::vector<Packet>& plan,
                       bool readAhead) const {
    Gap gap = asked;
    ClipToSuspects(gap);
    const uint64_t chunk = client_.memoryChunk();
    const uint64_t need = gap.end - gap.start;
    // The room left in the last packet is what widening may use for free: a need of 10 bytes with
    // a 256-byte chunk leaves 246. Front and back together never exceed it, so the packet count
    // stays the same.
    uint64_t slack =
        std::min<uint64_t>((need + chunk - 1) / chunk * chunk - need, options_.widenLimit);

    // Widen within the slack of the last packet, never over cached bytes:
    // back to a block boundary, then forward. With read-ahead, also back
    // down to the cached data below when the hole fits (a hole left there
    // would cost a packet of its own later), and slack that remains once the
    // data above is reached goes further down, for walks that run downwards
    // (a task list in descending addresses).
    const uint64_t below = gap.start - gap.low;
    const uint64_t above = gap.high - gap.end;
    // With chunk 256, blockSize 64 and no widenLimit in the way, take a gap [1000, 1010) with
    // nothing cached nearby. The hole below is too big to close, so front is 1000 % 64 = 40.
    // Read-ahead spends the other 206 bytes forward, giving one packet for [960, 1216); without it
    // the packet ends at the block boundary, [960, 1024).
    uint64_t front = readAhead && below <= slack
                         ? below
                         : std::min({gap.start % options_.blockSize, slack, below});
    slack -= front;
    uint64_t back = 0;
    if (readAhead) {
        back = std::min(slack, above);
        // If the same gap had cached data from 1020 on, back would be 10 and the remaining 196
        // bytes would go down, giving [764, 1020).
        if (back == above)
            front += std::min(slack - back, below - front);
    } else {
        uint64_t toBlock = (options_.blockSize - gap.end % options_.blockSize) % options_.blockSize;
        back = std::min({slack, toBlock, above});
    }
    const uint64_t to = gap.end + back;
    for (uint64_t at = gap.start - front; at < to; at += chunk) {
        plan.push_back({at, static_cast<std::size_t>(std::min(chunk, to - at)), index});
    }
}

Result<std::optional<uint64_t>> MemoryCache::Take(const Packet& p, const Gap& gap,
                                                  Result<std::vector<uint8_t>> bytes,
                                                  uint64_t address, std::span<uint8_t> out) {
    // Only kTargetError is treated as unreadable memory and narrowed down below; any other error
    // ends the read.
    if (!bytes && bytes.error().code != Errc::kTargetError)
        return bytes.error();
    uint64_t readTo = p.at;  // the stub delivered [p.at, readTo)
    if (bytes) {
        stats_.bytesFetched += bytes->size();
        readTo = p.at + bytes->size();
        // Copy before Insert, which takes the bytes over by move and may also drop the cache.
        CopyOverlap(p.at, *bytes, address, out);
        Insert(p.at, std::move(*bytes));
        if (readTo == p.at + p.size)
            return std::optional<uint64_t>{};
    }
    // The packet failed or came back short: read only the asked-for rest of
    // it, narrowed down to the first unreadable byte. When the trouble lies
    // in the widened part alone, nothing is lost.
    uint64_t needFrom = std::max(readTo, gap.start);
    uint64_t needTo = std::min(p.at + p.size, gap.end);
    if (needFrom < needTo) {
        std::vector<uint8_t> exact(static_cast<std::size_t>(needTo - needFrom));
        auto got = client_.Read(static_cast<uint32_t>(needFrom), exact);
        if (!got)
            return got.error();
        exact.resize(*got);
        stats_.bytesFetched += *got;
        CopyOverlap(needFrom, exact, address, out);
        Insert(needFrom, std::move(exact));
        // Reports the first unreadable address the caller asked for. No suspect is recorded on
        // this path.
        if (needFrom + *got < needTo)
            return std::optional<uint64_t>(needFrom + *got);
    }
    // The unreadable byte lies in the widened part: keep out of it.
    if (suspects_.size() < kMaxSuspects) {
        // For a failed packet [0, 64) serving the gap [16, 40) whose own bytes then read well, [0,
        // 16) and [40, 64) become suspects, and ClipToSuspects keeps later widening out of them.
        if (p.at < needFrom)
            suspects_[p.at] = needFrom;
        if (needTo < p.at + p.size)
            suspects_[needTo] = p.at + p.size;
    }
    return std::optional<uint64_t>{};
}

Status MemoryCache::Prefetch(std::span<const ByteRange> ranges, std::size_t depth,
                             std::span<const std::string> alongside,
                             std::vector<std::string>* alongsideReplies) {
    if (ranges.empty() && alongside.empty())
        return {};
    if (client_.state() == TargetState::kRunning) {
        if (auto st = client_.EnsureHalted(); !st)
            return st;
    }
    // After the halt, which can itself change the generation, and before FindGaps, so stale
    // extents do not hide bytes that need fetching.
    Sync();
    // The missing bytes of every range, sorted and joined.
    std::vector<Gap> missing;
    for (const auto& r : ranges) {
        const uint64_t end = std::min<uint64_t>(uint64_t{r.address} + r.size, kSpaceEnd);
        FindGaps(r.address, end, 0, kSpaceEnd, {}, missing);
    }
    std::sort(missing.begin(), missing.end(),
              [](const Gap& x, const Gap& y) { return x.start < y.start; });
    std::vector<ByteRange> packets;
    const uint64_t chunk = client_.memoryChunk();
    uint64_t covered = 0;
    for (const Gap& gap : missing) {
        // Ranges may overlap, so each gap starts where the previous ones ended. With chunk 64, the
        // gaps [0, 100) and [60, 160) give packets at 0 (64 bytes), 64 (36) and 100 (60). No byte
        // is fetched twice, as Insert requires.
        for (uint64_t at = std::max(gap.start, covered); at < gap.end; at += chunk) {
            packets.push_back(
                {static_cast<uint32_t>(at), static_cast<uint32_t>(std::min(chunk, gap.end - at))});
        }
        covered = std::max(covered, gap.end);
    }
    stats_.packets += packets.size();
    depth = std::max<std::size_t>(1, depth);
    // With everything cached the batch loop would not run at all, yet the alongside requests still
    // have to be sent.
    if (packets.empty() && !alongside.empty()) {
        auto replies = client_.ReadPackets({}, alongside, alongsideReplies);
        return replies ? Status{} : Status{replies.error()};
    }
    for (std::size_t next = 0; next < packets.size(); next += depth) {
        const auto batch = std::span(packets).subspan(next, std::min(depth, packets.size() - next));
        auto replies = next == 0 ? client_.ReadPackets(batch, alongside, alongsideReplies)
                                 : client_.ReadPackets(batch);
        if (!replies)
            return replies.error();
        for (std::size_t k = 0; k < batch.size(); ++k) {
            auto& bytes = (*replies)[k];
            if (!bytes) {
                if (bytes.error().code != Errc::kTargetError)
                    return bytes.error();
                continue;  // unreadable: left to the reads that need it
            }
            stats_.bytesFetched += bytes->size();
            // A short reply is stored at the length delivered; the rest stays a gap for a later
            // read to try.
            Insert(batch[k].address, std::move(*bytes));
        }
    }
    return {};
}

}  // namespace velto::gdb
