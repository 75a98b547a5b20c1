// SPDX-License-Identifier: Apache-2.0
// A session's reads at every stop, over one memory cache: at each stop what
// the stop before read is fetched at once (read_plan.h), cut for the link
// as the meter knows it; the cache widens its misses as far as the link
// makes worth it; what this stop reads is learned for the next one (the
// kernel awareness's reads whole, a debugger's own where they recur, see
// Recurring). The link's figures are learned from timed exchanges (Timed
// and every batch) on the way.
//
// Nothing of an earlier stop is ever served: the cache drops everything
// when the target runs, and the batch is fetched after the stop.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/gdb/client.h"
#include "host/gdb/link_model.h"
#include "host/gdb/memory_cache.h"
#include "host/gdb/read_plan.h"
#include "host/memory_source.h"
#include "host/result.h"

namespace velto::gdb {

class StopReads {
  public:
    // allowed: where reads may be planned and widened (RAM, never device
    // registers). The cache (and its client) and the meter outlive this.
    StopReads(Client& client, MemoryCache& cache, LinkMeter& meter, std::vector<ByteRange> allowed);

    // At a stop, before anything else is read at it: learns what the
    // stops before read, fetches the plan's batch, and sets the cache's
    // widening for the link. Once per stop (the client's generation);
    // later calls at the same stop do nothing. alongside: other requests
    // that leave the target alone (a 'g'), sent with the batch's first
    // round trip; their replies go to alongsideReplies. The batch, for the
    // log; only a failure of the link is an error.
    Result<PlannedBatch> AtStop(std::span<const std::string> alongside = {},
                                std::vector<std::string>* alongsideReplies = nullptr);

    // Runs one exchange with the upstream and notes its wire bytes and
    // time in the meter.
    template <class F>
    auto Timed(F&& exchange) {
        const LinkStats before = client_.stats();
        const auto start = Clock::now();
        auto result = exchange();
        Note(before, start);
        return result;
    }

    // Runs a debugger's own read through the cache: what it reads is
    // learned only where it recurs (ReadPlan::Learn); every other read of
    // the cache is learned whole.
    template <class F>
    auto Recurring(F&& read) {
        Keep(whole_);
        auto result = read();
        Keep(recurring_);
        return result;
    }

    const ReadPlan& plan() const { return plan_; }
    void SetAllowed(std::vector<ByteRange> allowed) { allowed_ = JoinRanges(std::move(allowed)); }

  private:
    // oneRound: the exchange was one round trip however many requests it
    // held (a pipelined batch).
    void Keep(std::vector<ByteRange>& into) {
        const std::vector<ByteRange> taken = cache_.TakeAccesses();
        into.insert(into.end(), taken.begin(), taken.end());
    }
    void Note(const LinkStats& before, Clock::time_point start, bool oneRound = false);

    Client& client_;
    MemoryCache& cache_;
    LinkMeter& meter_;
    std::vector<ByteRange> allowed_;
    ReadPlan plan_;
    std::vector<ByteRange> whole_, recurring_;
    std::optional<uint64_t> planned_;  // the generation of the last batch
};

}  // namespace velto::gdb
