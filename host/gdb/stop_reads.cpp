// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/stop_reads.h"

#include <chrono>

namespace velto::gdb {

StopReads::StopReads(Client& client, MemoryCache& cache, LinkMeter& meter,
                     std::vector<ByteRange> allowed)
    : client_(client), cache_(cache), meter_(meter), allowed_(JoinRanges(std::move(allowed))) {
    cache_.RecordAccesses(true);
}

void StopReads::Note(const LinkStats& before, Clock::time_point start, bool oneRound) {
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const LinkStats after = client_.stats();
    if (!oneRound && after.roundTrips - before.roundTrips != 1)
        return;  // only single round trips tell the link's figures
    meter_.Note(after.bytesSent - before.bytesSent + after.bytesReceived - before.bytesReceived,
                seconds);
}

Result<PlannedBatch> StopReads::AtStop(std::span<const std::string> alongside,
                                       std::vector<std::string>* alongsideReplies) {
    if (planned_ == client_.generation())
        return PlannedBatch{};
    planned_ = client_.generation();
    {
        const std::vector<ByteRange> taken = cache_.TakeEarlierAccesses();
        whole_.insert(whole_.end(), taken.begin(), taken.end());
    }
    // A stop that read nothing (the thread list answered from the stop
    // before it in the same generation, a step out of a handler before the
    // stop is reported) tells nothing new: the plan stays as it was.
    if (!whole_.empty() || !recurring_.empty())
        plan_.Learn(whole_, recurring_);
    whole_.clear();
    recurring_.clear();
    const LinkModel link = meter_.Model();
    PlanLimits limits;
    limits.chunk = client_.memoryChunk();
    // Nothing known yet (the first stop): a miss brings a whole packet, as
    // the records of a task array lie next to each other; then as far as
    // the link makes worth it.
    cache_.SetWidenLimit(plan_.empty() ? limits.chunk : link.MissReadAhead(limits.chunk));
    PlannedBatch batch = plan_.Plan(link, allowed_, limits);
    if (batch.rounds.empty() && !alongside.empty()) {
        if (auto st = cache_.Prefetch({}, 1, alongside, alongsideReplies); !st)
            return st.error();
        return batch;
    }
    for (std::size_t k = 0; k < batch.rounds.size(); ++k) {
        const auto& round = batch.rounds[k];
        const LinkStats before = client_.stats();
        const auto start = Clock::now();
        // (The cache's prefetch is not recorded as a read: only what the
        // readers ask is learned.)
        if (auto st = k == 0 ? cache_.Prefetch(round, round.size(), alongside, alongsideReplies)
                             : cache_.Prefetch(round, round.size());
            !st)
            return st.error();
        // A round is one round trip however many packets it holds.
        Note(before, start, true);
    }
    return batch;
}

}  // namespace velto::gdb
