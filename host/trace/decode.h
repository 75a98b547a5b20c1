// SPDX-License-Identifier: Apache-2.0
// Slots into events: the two-slot events joined, the timestamps made whole
// from the TIME_HIGH escapes, gaps (events dropped or overwritten) made
// events of their own. What cannot be decoded is counted, never guessed.
#ifndef VELTO_HOST_TRACE_DECODE_H
#define VELTO_HOST_TRACE_DECODE_H

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "host/trace/ring.h"

namespace velto::trace {

enum class Kind : uint8_t {
    kSwitch,    // value: the task switched in (0: the kernel idles)
    kIsrEnter,  // value: exception number
    kIsrExit,   // value: exception number
    kReady,     // value: the task made ready
    kCreate,    // value: task, arg: its name's address
    kDelete,    // value: task
    kRename,    // value: task, arg: the new name's address
    kMark,      // id, value
    kMarkText,  // value: a constant text's address
    kGap,       // value: events dropped or overwritten just before this point
};

struct Event {
    uint64_t index = 0;  // the stream index of its (first) slot
    uint64_t time = 0;   // in ticks of the control block's timestamp_hz
    Kind kind = Kind::kSwitch;
    uint8_t id = 0;  // a mark's id
    uint32_t value = 0;
    uint32_t arg = 0;
    bool operator==(const Event&) const = default;
};

// "switch", "isr_enter", ...: the kind's name in every output.
const char* KindName(Kind kind);

struct DecodeCounts {
    uint64_t events = 0;
    uint64_t slots = 0;
    uint64_t skippedEdge = 0;    // ARG slots at the oldest edge, their head overwritten
    uint64_t invalid = 0;        // slots of no known type, or an ARG missing or out of place
    uint64_t timeBackwards = 0;  // events older than the one before them
    uint64_t gapped = 0;         // events the gaps stand for
    uint64_t lastTime = 0;
    bool any = false;
};

// Decodes one chunk, calling each for every event in stream order; counts
// add up over the chunks of one trace.
// heads, when given, gets the stream index of every event's first slot
// (what a flight recorder counts when it overwrites: not its TIME_HIGH
// escapes and gap slots).
void Decode(const Chunk& chunk, DecodeCounts& counts, const std::function<void(const Event&)>& each,
            std::vector<uint64_t>* heads = nullptr);

}  // namespace velto::trace

#endif
