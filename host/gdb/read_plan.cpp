// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/read_plan.h"

#include <algorithm>
#include <numeric>

namespace velto::gdb {
namespace {

// A run of bytes to fetch, inside one allowed range.
struct Run {
    uint64_t start, end;
    std::size_t region;  // index of the allowed range that holds it
};

uint64_t Packets(uint64_t bytes, uint64_t chunk) {
    return (bytes + chunk - 1) / chunk;
}

// The round trips of a batch: packets go out in address order, a round
// ending where the next packet would pass either limit.
uint64_t Rounds(uint64_t packets, uint64_t memoryBytes, const PlanLimits& limits) {
    if (packets == 0)
        return 0;
    const uint64_t replyBytes = LinkModel::WireBytes(memoryBytes, packets);
    return std::max<uint64_t>(Packets(packets, std::max<std::size_t>(1, limits.maxPackets)),
                              Packets(replyBytes, std::max<std::size_t>(1, limits.maxReplyBytes)));
}

// The learned ranges inside the allowed ones (sorted and joined both),
// each widened by margin on either side without leaving its range.
std::vector<Run> Clip(const std::vector<ByteRange>& learned, const std::vector<ByteRange>& allowed,
                      uint64_t margin) {
    std::vector<Run> runs;
    std::size_t a = 0;
    for (const ByteRange& r : learned) {
        while (a < allowed.size() && allowed[a].End() <= r.address)
            ++a;
        for (std::size_t k = a; k < allowed.size() && allowed[k].address < r.End(); ++k) {
            const uint64_t lo = allowed[k].address, hi = allowed[k].End();
            uint64_t start = std::max<uint64_t>(r.address, lo);
            uint64_t end = std::min(r.End(), hi);
            start = start - lo > margin ? start - margin : lo;
            end = std::min(end + margin, hi);
            if (!runs.empty() && runs.back().region == k && start <= runs.back().end)
                runs.back().end = std::max(runs.back().end, end);
            else
                runs.push_back({start, end, k});
        }
    }
    return runs;
}

// The bytes both sets (each sorted and joined) hold.
std::vector<ByteRange> Common(const std::vector<ByteRange>& a, const std::vector<ByteRange>& b) {
    std::vector<ByteRange> out;
    for (const Run& run : Clip(a, b, 0)) {
        out.push_back(
            {static_cast<uint32_t>(run.start), static_cast<uint32_t>(run.end - run.start)});
    }
    return out;
}

}  // namespace

std::size_t PlannedBatch::Packets() const {
    std::size_t n = 0;
    for (const auto& round : rounds)
        n += round.size();
    return n;
}

std::vector<ByteRange> PlannedBatch::AllPackets() const {
    std::vector<ByteRange> all;
    for (const auto& round : rounds)
        all.insert(all.end(), round.begin(), round.end());
    return all;
}

std::string PlannedBatch::Describe() const {
    return std::to_string(Packets()) + " packets in " + std::to_string(rounds.size()) +
           (rounds.size() == 1 ? " round trip, " : " round trips, ") + std::to_string(memoryBytes) +
           " bytes (" + std::to_string(learnedBytes) + " read at the last stop), gaps up to " +
           std::to_string(largestGap) + " bytes bridged, widened by " + std::to_string(widenedBy);
}

void ReadPlan::Learn(std::span<const ByteRange> reads, std::span<const ByteRange> recurring) {
    std::vector<ByteRange> now =
        JoinRanges(std::vector<ByteRange>(recurring.begin(), recurring.end()));
    std::vector<ByteRange> all(reads.begin(), reads.end());
    const std::vector<ByteRange> kept = lastRecurring_ ? Common(now, *lastRecurring_) : now;
    all.insert(all.end(), kept.begin(), kept.end());
    lastRecurring_ = std::move(now);
    learned_ = JoinRanges(std::move(all));
    uint64_t total = 0;
    for (std::size_t i = 0; i < learned_.size(); ++i) {
        total += learned_[i].size;
        if (total > kMaxLearnedBytes) {
            learned_.resize(i);
            break;
        }
    }
}

PlannedBatch ReadPlan::Plan(const LinkModel& link, std::span<const ByteRange> allowedRanges,
                            const PlanLimits& limits) const {
    PlannedBatch batch;
    const std::vector<ByteRange> allowed =
        JoinRanges(std::vector<ByteRange>(allowedRanges.begin(), allowedRanges.end()));
    const uint64_t chunk = std::max<std::size_t>(1, limits.chunk);
    std::vector<Run> exact = Clip(learned_, allowed, 0);
    if (exact.empty())
        return batch;
    for (const Run& r : exact)
        batch.learnedBytes += r.end - r.start;

    // Speculation against change: up to a quarter of what one round trip
    // costs, spread over the ranges, since a change next to one of them
    // would cost a round trip to chase.
    const uint64_t margin =
        std::min<uint64_t>(chunk / 4, link.BytesPerRoundTrip() / 4 / (2 * exact.size()));
    std::vector<Run> runs = margin == 0 ? std::move(exact) : Clip(learned_, allowed, margin);
    batch.widenedBy = static_cast<uint32_t>(margin);

    // Bridging the gap after run i joins runs into packets. Each set of
    // joined runs is [first, last]; the sets start as the runs themselves.
    const std::size_t n = runs.size();
    std::vector<std::size_t> last(n), first(n);
    std::iota(last.begin(), last.end(), 0);
    std::iota(first.begin(), first.end(), 0);
    uint64_t packets = 0, bytes = 0;
    for (const Run& r : runs) {
        packets += Packets(r.end - r.start, chunk);
        bytes += r.end - r.start;
    }
    std::vector<std::size_t> gaps;  // bridgeable: both runs in one allowed range
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (runs[i].region == runs[i + 1].region)
            gaps.push_back(i);
    }
    auto gapSize = [&](std::size_t i) { return runs[i + 1].start - runs[i].end; };
    std::stable_sort(gaps.begin(), gaps.end(),
                     [&](std::size_t x, std::size_t y) { return gapSize(x) < gapSize(y); });
    auto cost = [&](uint64_t p, uint64_t b) {
        return link.Seconds(Rounds(p, b, limits), LinkModel::WireBytes(b, p));
    };
    // Bridge the smallest gaps first, as long as the batch gets cheaper:
    // below a packet's framing a gap always pays; a larger one only where
    // it saves a round trip, which the best prefix of the order finds.
    std::vector<bool> bridge(n, false);
    double best = cost(packets, bytes);
    std::size_t bestCount = 0, count = 0;
    for (std::size_t g : gaps) {
        const std::size_t lo = first[g], hi = last[g + 1];
        const uint64_t left = runs[g].end - runs[lo].start;
        const uint64_t right = runs[hi].end - runs[g + 1].start;
        const uint64_t gap = gapSize(g);
        packets = packets - Packets(left, chunk) - Packets(right, chunk) +
                  Packets(left + gap + right, chunk);
        bytes += gap;
        last[lo] = hi;
        first[hi] = lo;
        ++count;
        const double c = cost(packets, bytes);
        if (c < best || (c == best && 2 * gap < LinkModel::kPacketFraming)) {
            best = c;
            bestCount = count;
        }
    }
    for (std::size_t k = 0; k < bestCount; ++k) {
        bridge[gaps[k]] = true;
        batch.largestGap = std::max(batch.largestGap, static_cast<uint32_t>(gapSize(gaps[k])));
    }

    // The packets, in address order, cut into round trips.
    std::vector<ByteRange> cut;
    for (std::size_t i = 0; i < n;) {
        std::size_t j = i;
        while (j + 1 < n && bridge[j])
            ++j;
        for (uint64_t at = runs[i].start; at < runs[j].end; at += chunk) {
            const uint64_t size = std::min(chunk, runs[j].end - at);
            cut.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(size)});
            batch.memoryBytes += size;
        }
        i = j + 1;
    }
    std::size_t replyBytes = 0;
    for (const ByteRange& p : cut) {
        const std::size_t wire = LinkModel::WireBytes(p.size, 1);
        if (batch.rounds.empty() || batch.rounds.back().size() >= limits.maxPackets ||
            replyBytes + wire > limits.maxReplyBytes) {
            batch.rounds.emplace_back();
            replyBytes = 0;
        }
        batch.rounds.back().push_back(p);
        replyBytes += wire;
    }
    return batch;
}

}  // namespace velto::gdb
