// SPDX-License-Identifier: Apache-2.0
// The reads of a stop, planned from the stop before: whoever reads the
// kernel's state at every stop (the proxy's task list, `velto top`) reads
// nearly the same bytes each time: the current-task pointer, the task
// records, the names. So at a stop, before anything is asked, what the last
// stop read is fetched at once, in one pipelined batch; the reader then
// reads as always, through a cache that serves the batch, and finds by
// itself what changed (a link that points elsewhere now, a name pointer
// that moved): only those reads miss and go to the target, one after
// another, as before.
//
// The plan only ever adds reads, made after the target stopped: the cache
// in front of the reader is dropped whenever the target ran, so every
// answer comes from memory read at this stop, speculated or not.
//
// How the batch is cut comes from the link's cost (LinkModel): neighbouring
// ranges share a packet where the bytes between them cost less on the wire
// than a packet's framing (exact fields on a fast link, whole records where
// that is cheaper), more gaps are bridged where that saves a round trip,
// and on a link whose round trips are dear each range is widened a little
// on either side, so that a change next to what was read needs no second
// round trip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/gdb/link_model.h"
#include "host/memory_source.h"

namespace velto::gdb {

// How much one round trip may carry.
struct PlanLimits {
    std::size_t chunk = 2048;  // largest 'm' packet (the stub's, and ours)
    // Packets sent back to back before the first reply is read, and the
    // wire bytes their replies may take: what the far end and the socket
    // buffers hold without either side waiting for the other.
    std::size_t maxPackets = 256;
    std::size_t maxReplyBytes = 64u << 10;
};

struct PlannedBatch {
    // The packets of each round trip, in address order.
    std::vector<std::vector<ByteRange>> rounds;
    uint64_t memoryBytes = 0;   // what the packets ask for together
    uint64_t learnedBytes = 0;  // of which the last stop read
    uint32_t widenedBy = 0;     // bytes added on either side of each range
    uint32_t largestGap = 0;    // the largest gap bridged inside one packet

    std::size_t Packets() const;
    std::vector<ByteRange> AllPackets() const;
    // For the log: "12 packets in 1 round trip, 3400 bytes (3100 read at
    // the last stop), gaps up to 10 bytes bridged, widened by 0".
    std::string Describe() const;
};

class ReadPlan {
  public:
    // What the stop that ends read (any order, overlapping or not); it
    // replaces what was known. `reads` are taken whole: the kernel
    // awareness's, which recur at every stop that lists the threads.
    // `recurring` only where the stop before read them too (a debugger's
    // own reads: a backtrace's are often a one-off), or whole when nothing
    // is known of the stop before. Beyond kMaxLearnedBytes the rest is left
    // to be read on demand.
    void Learn(std::span<const ByteRange> reads, std::span<const ByteRange> recurring = {});
    void Forget() {
        learned_.clear();
        lastRecurring_.reset();
    }
    bool empty() const { return learned_.empty(); }
    // Sorted, disjoint and not touching.
    const std::vector<ByteRange>& learned() const { return learned_; }

    // The batch for the next stop: the learned ranges inside `allowed`
    // (the memory that may be read at will: RAM, never device registers),
    // cut for `link` within `limits`. Nothing outside `allowed` is read,
    // not even to bridge a gap.
    PlannedBatch Plan(const LinkModel& link, std::span<const ByteRange> allowed,
                      const PlanLimits& limits = {}) const;

    static constexpr uint64_t kMaxLearnedBytes = 256u << 10;

  private:
    std::vector<ByteRange> learned_;
    // The recurring reads of the last stop (joined); none before a stop.
    std::optional<std::vector<ByteRange>> lastRecurring_;
};

}  // namespace velto::gdb
