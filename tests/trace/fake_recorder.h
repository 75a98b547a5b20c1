// SPDX-License-Identifier: Apache-2.0
// The recorder's side of the ring, as its contract says
// (firmware/trace/velto_trace_format.h), for tests on the host: a control
// block and a ring in a byte image at an address, events written with the
// TIME_HIGH escapes, drops (streaming) and overwrites (flight) counted.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "firmware/trace/velto_trace_format.h"

namespace tracefake {

// The control block's layout, without the recorder's volatile.
struct Ctl {
    uint32_t magic;
    uint16_t version, slot_size;
    uint32_t capacity, buffer, write_index, read_index, mode, dropped, timestamp_hz, time_high,
        flags, reserved;
};
static_assert(sizeof(Ctl) == sizeof(velto_trace_control_t));

struct Recorder {
    static constexpr uint32_t kControl = 0x20001000;
    static constexpr uint32_t kRing = 0x20001100;

    uint32_t capacity;
    uint32_t mode;
    Ctl c{};
    std::vector<uint8_t> ring;
    uint32_t pendingDropped = 0;  // streaming: drops since the last event written
    std::vector<uint32_t> sizes;  // flight: slots of each event by its first slot's index

    Recorder(uint32_t cap, uint32_t m, uint32_t hz = 1000000) : capacity(cap), mode(m) {
        c.magic = VT_MAGIC;
        c.version = VT_FORMAT_VERSION;
        c.slot_size = VT_SLOT_SIZE;
        c.capacity = cap;
        c.buffer = kRing;
        c.mode = m;
        c.timestamp_hz = hz;
        c.flags = VT_FLAG_ENABLED | (VT_TS_SYSTICK << VT_FLAG_TS_SHIFT);
        ring.assign(cap * 8, 0);
        sizes.assign(cap, 0);
    }

    std::vector<uint8_t> ControlBytes() const {
        std::vector<uint8_t> b(sizeof c);
        std::memcpy(b.data(), &c, sizeof c);
        return b;
    }

    void Put(uint32_t index, uint32_t w0, uint32_t w1) {
        const uint32_t at = (index & (capacity - 1)) * 8;
        std::memcpy(&ring[at], &w0, 4);
        std::memcpy(&ring[at + 4], &w1, 4);
    }

    // Writes one event of one or two slots at time t; false when dropped.
    bool Emit(uint32_t type, uint64_t t, uint32_t payload, bool twoSlots = false,
              uint32_t arg = 0) {
        const uint32_t high = static_cast<uint32_t>(t >> 24);
        const bool escape = high != c.time_high;
        uint32_t need = (twoSlots ? 2u : 1u) + (escape ? 2u : 0u) + (pendingDropped ? 1u : 0u);
        if (mode == VT_MODE_STREAMING && capacity - (c.write_index - c.read_index) < need) {
            ++c.dropped;
            ++pendingDropped;
            return false;
        }
        const uint32_t low = static_cast<uint32_t>(t) & VT_LOW_MASK;
        if (escape) {
            Write(VT_EV_TIME_HIGH, low, high, true, c.time_high);
            c.time_high = high;
        }
        if (pendingDropped) {
            Write(VT_EV_DROPPED, low, pendingDropped, false, 0);
            pendingDropped = 0;
        }
        Write(type, low, payload, twoSlots, arg);
        return true;
    }

    void Write(uint32_t type, uint32_t low, uint32_t payload, bool two, uint32_t arg) {
        const uint32_t n = two ? 2 : 1;
        if (mode == VT_MODE_FLIGHT) {
            // Each event whose first slot is overwritten counts once.
            for (uint32_t k = 0; k < n; ++k) {
                const uint32_t old = c.write_index + k;
                if (old >= capacity && sizes[(old - capacity) & (capacity - 1)] != 0) {
                    ++c.dropped;
                    sizes[(old - capacity) & (capacity - 1)] = 0;
                }
            }
        }
        Put(c.write_index, type << 24 | low, payload);
        if (two) {
            Put(c.write_index + 1, VT_EV_ARG << 24 | low, arg);
        }
        // The recorder's own escapes and gap slots are no events.
        sizes[c.write_index & (capacity - 1)] =
            type == VT_EV_TIME_HIGH || type == VT_EV_DROPPED ? 0 : n;
        if (two) {
            sizes[(c.write_index + 1) & (capacity - 1)] = 0;
        }
        c.write_index += n;
    }
};

}  // namespace tracefake
