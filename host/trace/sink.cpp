// SPDX-License-Identifier: Apache-2.0
#include "host/trace/sink.h"

namespace velto::trace {

// Carries each stretch from slots through decoding and names to the statistics and the sinks.
// Begin comes first, then Feed or Prepare and Emit in pairs, then End. Prepare overwrites the
// stretch and events held for Emit, so a second Prepare without an Emit loses the first. The first
// sink to fail ends the step, and later sinks are not called.
Status Pipeline::Begin() {
    for (auto& sink : sinks_) {
        if (auto st = sink->Begin(info_); !st) {
            return st;
        }
    }
    return {};
}

void Pipeline::Handle(const Event& e) {
    // Names come first, so the statistics and sinks see them with this event applied.
    names_.Apply(e);
    stats_.On(e, names_);
    for (auto& sink : sinks_) {
        sink->On(e, names_);
    }
}

Status Pipeline::Feed(const Chunk& chunk, MemorySource* target, std::vector<uint64_t>* heads) {
    if (auto st = Prepare(chunk, target, heads); !st) {
        return st;
    }
    return Emit();
}

Status Pipeline::Prepare(const Chunk& chunk, MemorySource* target, std::vector<uint64_t>* heads) {
    events_.clear();
    // Kept for Emit: the caller's chunk may be gone by then.
    held_ = chunk;
    Decode(
        chunk, counts_, [&](const Event& e) { events_.push_back(e); }, heads);
    return names_.Learn(events_, target);
}

Status Pipeline::Emit() {
    const Names::Added added = names_.TakeAdded();
    if (held_) {
        for (auto& sink : sinks_) {
            if (auto st = sink->Raw(*held_, added); !st) {
                return st;
            }
        }
    }
    held_.reset();
    for (const Event& e : events_) {
        Handle(e);
    }
    events_.clear();
    return {};
}

Status Pipeline::LostAtEnd(uint64_t count, uint64_t index) {
    if (count == 0) {
        return {};
    }
    // Without slots, Decode yields just the gap event.
    Chunk gap;
    gap.first = index;
    gap.lost = count;
    return Feed(gap, nullptr);
}

Result<Summary> Pipeline::End() {
    const Summary summary = stats_.Take(names_);
    for (auto& sink : sinks_) {
        if (auto st = sink->End(summary, names_); !st) {
            return st.error();
        }
    }
    return summary;
}

}  // namespace velto::trace
