// SPDX-License-Identifier: Apache-2.0
// The recorder's ring as the host sees it: the control block read from
// target memory, the raw 8-byte slots of one stretch of the event stream,
// and the decoding of those slots into events with full timestamps
// (firmware/trace/velto_trace_format.h is the contract).
#ifndef VELTO_HOST_TRACE_RING_H
#define VELTO_HOST_TRACE_RING_H

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "firmware/trace/velto_trace_format.h"
#include "host/result.h"

namespace velto::trace {

// Rings larger than this many slots (64 MiB) are taken for a corrupt
// control block: the host never holds more than one ring's worth at once.
inline constexpr uint32_t kMaxCapacity = 1u << 23;

struct Control {
    uint32_t magic = 0;
    uint16_t version = 0;
    uint16_t slotSize = 0;
    uint32_t capacity = 0;
    uint32_t buffer = 0;
    uint32_t writeIndex = 0;
    uint32_t readIndex = 0;
    uint32_t mode = 0;
    uint32_t dropped = 0;
    uint32_t timestampHz = 0;
    uint32_t timeHigh = 0;
    uint32_t flags = 0;

    bool streaming() const { return mode == VT_MODE_STREAMING; }
    uint32_t timestampSource() const { return (flags >> VT_FLAG_TS_SHIFT) & 0xFFu; }
};

// The control block from its VT_CONTROL_SIZE bytes, checked: magic,
// version, slot size, a capacity that is a power of two up to
// kMaxCapacity, a known mode, a non-zero frequency. A block that is all
// zero (the recorder has not started) is kNotFound.
Result<Control> ParseControl(std::span<const uint8_t> bytes);

struct Slot {
    uint32_t word0 = 0;
    uint32_t word1 = 0;
    uint32_t type() const { return word0 >> VT_TYPE_SHIFT; }
    uint32_t low() const { return word0 & VT_LOW_MASK; }
    bool operator==(const Slot&) const = default;
};

// Slots from their little-endian bytes (a whole number of slots).
std::vector<Slot> SlotsFromBytes(std::span<const uint8_t> bytes);

// One stretch of the event stream as read from the ring: consecutive
// slots, the first of them at stream index `first` (counted from the
// recorder's start, on 64 bits), and the time's high part that holds
// before the first slot. `atOldestEdge`: the stretch starts where the ring
// was overwritten, so a leading ARG slot has lost its head. `lost`: events
// the host knows were lost just before this stretch (a flight-recorder
// ring that wrapped past what was read last), marked as a gap.
struct Chunk {
    uint64_t first = 0;
    uint32_t highAtStart = 0;
    bool atOldestEdge = false;
    uint64_t lost = 0;
    std::vector<Slot> slots;
};

// The high part in force before slots[0], found by walking back from the
// newest slot: highAtEnd is the control block's time_high (the high part
// of the last event written), and each TIME_HIGH event passed gives the
// previous one.
uint32_t HighAtStart(std::span<const Slot> slots, uint32_t highAtEnd);

// What a count of events is, for messages: "1 event", "3 events".
std::string Events(uint64_t count);

}  // namespace velto::trace

#endif
