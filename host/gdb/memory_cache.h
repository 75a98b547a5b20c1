// SPDX-License-Identifier: Apache-2.0
// A cache of target memory in front of a Client, for the access pattern of
// kernel awareness: a few words of each task structure, names read one
// byte at a time, whole stacks, and frames inside the stacks.
//
// Misses are fetched with the fewest 'm' packets the missing bytes need,
// and the packets of one read go out back to back, in one round trip.
// Each missing range is widened, as far as that costs no extra packet, back
// to a block boundary and (with read-ahead) forward to fill its last packet,
// so the structure, name or frame next to a read usually arrives with it.
// Fetched ranges are kept byte-exact. Everything is dropped whenever the
// client's generation changes: the target resumed, stepped or stopped, or
// memory, registers or breakpoints were written, through this cache or not.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "host/gdb/client.h"
#include "host/memory_source.h"

namespace velto::gdb {

struct CacheOptions {
    uint32_t blockSize = 64;           // alignment a missing range is widened back to
    bool readAhead = true;             // fill each range's last packet with what follows it
    std::size_t maxBytes = 64u << 20;  // beyond this the cache starts afresh
    // 'm' packets sent back to back in one round trip (1: one at a time).
    std::size_t pipeline = 8;
    // Bytes a miss is widened by at most, both sides together (what a link
    // gives for the chance of saving a round trip later; see LinkModel).
    std::size_t widenLimit = SIZE_MAX;
};

struct CacheStats {
    uint64_t reads = 0;          // Read calls
    uint64_t hits = 0;           // Read calls served without a packet
    uint64_t packets = 0;        // 'm' packets sent for misses
    uint64_t bytesFetched = 0;   // bytes those packets delivered
    uint64_t invalidations = 0;  // times the cache was dropped
};

// The least number of 'm' packets of at most `chunk` bytes that cover every
// byte of the ranges: the floor that a cache's packet count is measured
// against. Ranges may overlap and come in any order.
uint64_t MinimalPacketCount(std::span<const ByteRange> ranges, std::size_t chunk);

class MemoryCache : public MemorySource {
  public:
    explicit MemoryCache(Client& client, CacheOptions options = {});

    Result<std::size_t> Read(uint32_t address, std::span<uint8_t> out) override;
    // Read, but a miss is widened only inside `within` (which should hold
    // the asked-for bytes): for reads next to memory that must not be
    // touched, such as device registers beyond the end of RAM. Without
    // readAhead a miss is widened to block boundaries only, whatever the
    // options say: for a reader that asks little (gdb at a stop) on a link
    // where every byte counts.
    Result<std::size_t> ReadWithin(uint32_t address, std::span<uint8_t> out, ByteRange within,
                                   bool readAhead = true);
    // Fetches what is not cached yet of the ranges, exactly (no widening),
    // with at most `depth` packets back to back per round trip: for memory
    // that is known to be read next, such as the saved frames of every
    // task. What cannot be read is left out; only a failure of the link is
    // an error.
    // alongside: other requests that leave the target alone, sent in the
    // first round trip (Client::ReadPackets); their replies go to
    // alongsideReplies.
    Status Prefetch(std::span<const ByteRange> ranges, std::size_t depth = 64,
                    std::span<const std::string> alongside = {},
                    std::vector<std::string>* alongsideReplies = nullptr);
    // Prefetch with every packet of a batch back to back; the reads inside
    // the ranges, until the cache is dropped, are not recorded as accesses
    // (a one-off: a read plan does not learn them).
    Status WillRead(std::span<const ByteRange> ranges) override;
    static constexpr std::size_t kWillReadDepth = 256;
    // Writes through the client; the cache is dropped.
    Status Write(uint32_t address, std::span<const uint8_t> data);
    void Invalidate();

    // Changes how far later misses are widened (CacheOptions::widenLimit).
    void SetWidenLimit(std::size_t bytes) { options_.widenLimit = bytes; }

    const CacheStats& stats() const { return stats_; }
    void ResetStats() { stats_ = {}; }
    // Keeps every range asked for (for measuring against MinimalPacketCount).
    void RecordAccesses(bool on) { recording_ = on; }
    const std::vector<ByteRange>& accesses() const { return accesses_; }
    // The ranges asked for since the last call, for a read plan to learn.
    std::vector<ByteRange> TakeAccesses() {
        currentFrom_ = 0;
        return std::exchange(accesses_, {});
    }
    // Those of them made before the client's current generation began: at
    // a stop whose first reads came before its read plan was fetched (the
    // thread list asked at connect, before the halt reason), those reads
    // are the stop's own and are left for the next call.
    std::vector<ByteRange> TakeEarlierAccesses();

  private:
    struct Gap {
        uint64_t start, end;  // missing bytes the caller asked for
        uint64_t low, high;   // cached data (or the address space) around them
    };
    struct Packet {
        uint64_t at;
        std::size_t size;
        std::size_t gap;  // index of the gap it serves
    };
    void Sync();
    // Appends the uncached parts of [begin, end) to gaps, each with the
    // cached data around it clamped to [lowest, highest), and copies the
    // cached parts into `copyTo` (which holds [begin, ...); may be empty).
    void FindGaps(uint64_t begin, uint64_t end, uint64_t lowest, uint64_t highest,
                  std::span<uint8_t> copyTo, std::vector<Gap>& gaps) const;
    Result<std::size_t> ReadBounded(uint32_t address, std::span<uint8_t> out, uint64_t lowest,
                                    uint64_t highest, bool readAhead);
    // Adds the packets that fetch a gap, widened as far as that is free.
    void Plan(const Gap& gap, std::size_t index, std::vector<Packet>& plan, bool readAhead) const;
    // Stores one packet's answer; the address of the first unreadable byte
    // when the gap ends short there.
    Result<std::optional<uint64_t>> Take(const Packet& p, const Gap& gap,
                                         Result<std::vector<uint8_t>> bytes, uint64_t address,
                                         std::span<uint8_t> out);
    void Insert(uint64_t at, std::vector<uint8_t> bytes);
    // Narrows [low, high) so that widening stays out of suspect ranges.
    void ClipToSuspects(Gap& gap) const;

    Client& client_;
    std::vector<ByteRange> oneOff_;  // WillRead's ranges, joined
    CacheOptions options_;
    uint64_t generation_;
    std::map<uint64_t, std::vector<uint8_t>> extents_;  // disjoint and not touching
    std::size_t cachedBytes_ = 0;
    // Ranges that held an unreadable byte when a widened packet failed
    // (start -> end): later misses are not widened into them again.
    std::map<uint64_t, uint64_t> suspects_;
    CacheStats stats_;
    bool recording_ = false;
    std::vector<ByteRange> accesses_;
    std::size_t currentFrom_ = 0;  // accesses_ from here on are of generation_
};

}  // namespace velto::gdb
