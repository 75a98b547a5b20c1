#include "bench/read_log.h"

#include <algorithm>

namespace bench {
namespace {

struct Range {
    uint64_t begin, end;
};

// The union of the spans as sorted, disjoint, non-touching ranges.
std::vector<Range> Union(std::span<const ReadSpan> spans) {
    std::vector<Range> ranges;
    ranges.reserve(spans.size());
    for (const ReadSpan& s : spans) {
        if (s.length != 0) {
            // A span past the end of the address space stops there.
            ranges.push_back({s.address, std::min<uint64_t>(uint64_t{s.address} + s.length,
                                                            uint64_t{1} << 32)});
        }
    }
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.begin < b.begin; });
    std::vector<Range> merged;
    for (const Range& r : ranges) {
        if (!merged.empty() && r.begin <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, r.end);
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

}  // namespace

uint64_t DistinctBytes(std::span<const ReadSpan> spans) {
    uint64_t total = 0;
    for (const Range& r : Union(spans)) {
        total += r.end - r.begin;
    }
    return total;
}

// Greedy from the lowest uncovered byte: each packet starts at the first
// byte still needed and reaches as far as a packet may. No cover with fewer
// packets exists, since the first packet of any cover starts no later.
uint64_t MinimumPackets(std::span<const ReadSpan> spans, uint32_t chunk) {
    if (chunk == 0) {
        return 0;
    }
    uint64_t packets = 0;
    uint64_t covered = 0;  // every needed byte below this is covered
    for (const Range& r : Union(spans)) {
        uint64_t from = std::max(r.begin, covered);
        if (from >= r.end) {
            continue;
        }
        const uint64_t n = (r.end - from + chunk - 1) / chunk;
        packets += n;
        covered = from + n * chunk;
    }
    return packets;
}

}  // namespace bench
