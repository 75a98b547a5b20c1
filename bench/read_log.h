// What a plug-in call read, and the fewest 'm' packets that those bytes
// would need: the floor that a cache in front of a debug link can reach.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace bench {

struct ReadSpan {
    uint32_t address = 0;
    uint32_t length = 0;
};

class ReadLog {
  public:
    void Add(uint32_t address, uint32_t length) {
        if (length != 0) {
            spans_.push_back({address, length});
        }
    }
    void Clear() { spans_.clear(); }
    std::span<const ReadSpan> spans() const { return spans_; }

  private:
    std::vector<ReadSpan> spans_;
};

// Number of distinct bytes the spans cover.
uint64_t DistinctBytes(std::span<const ReadSpan> spans);
// Fewest reads of at most chunk bytes each that together cover every byte of
// the spans (assuming the memory between them is readable too).
uint64_t MinimumPackets(std::span<const ReadSpan> spans, uint32_t chunk);

}  // namespace bench
