// SPDX-License-Identifier: Apache-2.0
// The trace recorder's ring on the host: what it writes, drops, overwrites
// and counts, slot by slot, against the format's contract.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "velto_trace.h"

namespace {

uint32_t fakeNow = 0;
uint32_t FakeTimestamp() {
    return fakeNow;
}

struct Slot {
    uint32_t type;
    uint32_t low;
    uint32_t payload;
};

constexpr uint32_t kCapacity = 8;

class Recorder : public ::testing::Test {
  protected:
    void Start(uint32_t mode, uint32_t capacity = kCapacity) {
        fakeNow = 100;
        const VeltoTrace_Config config = {ring.data(), capacity, mode,
                                          1000000,     nullptr,  FakeTimestamp};
        ASSERT_EQ(VeltoTrace_Start(&config), VT_OK);
    }
    // Slot i of the stream (i counts slots ever written).
    Slot At(uint32_t i) const {
        const uint32_t cap = velto_trace_control.capacity;
        const uint32_t w0 = ring[2 * (i & (cap - 1))];
        return {w0 >> VT_TYPE_SHIFT, w0 & VT_LOW_MASK, ring[2 * (i & (cap - 1)) + 1]};
    }
    // Events (heads other than the recorder's own) still in the ring.
    uint32_t EventsInRing() const {
        uint32_t n = 0;
        const uint32_t w = velto_trace_control.write_index;
        for (uint32_t i = w > kCapacity ? w - kCapacity : 0; i < w; i++) {
            const uint32_t t = At(i).type;
            n += (t >= VT_EV_SWITCH && t <= VT_EV_MARK_TEXT) || t >= VT_EV_MARK;
        }
        return n;
    }
    std::array<uint32_t, 2 * 64> ring{};
};

TEST_F(Recorder, StartRefusesBadConfigs) {
    alignas(8) static uint32_t buf[2 * 16];
    struct Case {
        void* buffer;
        uint32_t capacity;
        uint32_t mode;
        VeltoTrace_TimestampFn ts;
        int want;
    } cases[] = {
        {nullptr, 8, VT_MODE_FLIGHT, FakeTimestamp, VT_ERR_BUFFER},
        {reinterpret_cast<uint8_t*>(buf) + 2, 8, VT_MODE_FLIGHT, FakeTimestamp, VT_ERR_BUFFER},
        {buf, 0, VT_MODE_FLIGHT, FakeTimestamp, VT_ERR_BUFFER},
        {buf, 4, VT_MODE_FLIGHT, FakeTimestamp, VT_ERR_BUFFER},   // fewer than 8 slots
        {buf, 12, VT_MODE_FLIGHT, FakeTimestamp, VT_ERR_BUFFER},  // not a power of two
        {buf, 8, 2, FakeTimestamp, VT_ERR_MODE},
        {buf, 8, VT_MODE_FLIGHT, nullptr, VT_ERR_TIMESTAMP},  // no DWT, no tick count here
        {buf, 16, VT_MODE_STREAMING, FakeTimestamp, VT_OK},
    };
    for (const Case& c : cases) {
        const VeltoTrace_Config config = {c.buffer, c.capacity, c.mode, 1000, nullptr, c.ts};
        EXPECT_EQ(VeltoTrace_Start(&config), c.want) << "capacity " << c.capacity;
    }
    EXPECT_EQ(VeltoTrace_Start(nullptr), VT_ERR_BUFFER);
    EXPECT_EQ(velto_trace_control.magic, VT_MAGIC);
    EXPECT_EQ(velto_trace_control.capacity, 16u);
    EXPECT_EQ(velto_trace_control.timestamp_hz, 1000u);
    EXPECT_EQ(velto_trace_control.flags, VT_FLAG_ENABLED | (VT_TS_USER << VT_FLAG_TS_SHIFT));
}

TEST_F(Recorder, EventsTakeTheirSlotsInOrder) {
    Start(VT_MODE_FLIGHT);
    static const char kName[] = "T";
    VeltoTrace_TaskCreate(reinterpret_cast<void*>(0x2000), kName);
    fakeNow = 0x123456;
    VeltoTrace_TaskSwitchedIn(reinterpret_cast<void*>(0x2000));
    EXPECT_EQ(VeltoTrace_Mark(127, 0xCAFE), 0);
    EXPECT_EQ(VeltoTrace_Mark(128, 1), -1);  // refused, not written, not counted
    ASSERT_EQ(velto_trace_control.write_index, 4u);
    EXPECT_EQ(At(0).type, VT_EV_CREATE);
    EXPECT_EQ(At(0).payload, 0x2000u);
    EXPECT_EQ(At(1).type, VT_EV_ARG);
    EXPECT_EQ(At(1).payload, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kName)));
    EXPECT_EQ(At(2).type, VT_EV_SWITCH);
    EXPECT_EQ(At(2).low, 0x123456u);
    EXPECT_EQ(At(3).type, VT_EV_MARK | 127u);
    EXPECT_EQ(At(3).payload, 0xCAFEu);
    EXPECT_EQ(velto_trace_control.dropped, 0u);

    VeltoTrace_Stop();
    VeltoTrace_IsrEnter(15);
    EXPECT_EQ(velto_trace_control.write_index, 4u);
    EXPECT_EQ(velto_trace_control.flags & VT_FLAG_ENABLED, 0u);
}

// A full streaming ring drops and counts each event; once the host has
// read, the next event that fits follows a gap slot with the exact count,
// and an event that fits without its gap slot is dropped too.
TEST_F(Recorder, StreamingDropsExactlyAndMarksTheGap) {
    Start(VT_MODE_STREAMING);
    for (uint32_t i = 0; i < kCapacity + 3; i++) {
        VeltoTrace_IsrEnter(i);
    }
    EXPECT_EQ(velto_trace_control.write_index, kCapacity);
    EXPECT_EQ(velto_trace_control.dropped, 3u);

    velto_trace_control.read_index = 1;  // one slot free: the gap and the event need two
    VeltoTrace_IsrEnter(100);
    EXPECT_EQ(velto_trace_control.dropped, 4u);
    EXPECT_EQ(velto_trace_control.write_index, kCapacity);

    velto_trace_control.read_index = kCapacity;
    VeltoTrace_IsrExit(7);
    ASSERT_EQ(velto_trace_control.write_index, kCapacity + 2);
    EXPECT_EQ(At(kCapacity).type, VT_EV_DROPPED);
    EXPECT_EQ(At(kCapacity).payload, 4u);
    EXPECT_EQ(At(kCapacity + 1).type, VT_EV_ISR_EXIT);
    VeltoTrace_IsrExit(8);  // no new gap
    EXPECT_EQ(At(kCapacity + 2).type, VT_EV_ISR_EXIT);
    EXPECT_EQ(velto_trace_control.dropped, 4u);

    // A read index ahead of the write index (a host's mistake) is a full ring.
    velto_trace_control.read_index = velto_trace_control.write_index + 5;
    VeltoTrace_IsrExit(9);
    EXPECT_EQ(velto_trace_control.dropped, 5u);
    EXPECT_EQ(velto_trace_control.write_index, kCapacity + 3);
}

// Flight mode counts the events overwritten: heads, not the second slots
// nor the recorder's own TIME_HIGH pairs.
TEST_F(Recorder, FlightCountsOverwrittenEvents) {
    Start(VT_MODE_FLIGHT);
    static const char kName[] = "N";
    uint32_t events = 0;
    for (uint32_t i = 0; i < 40; i++) {
        if (i % 7 == 3) {
            VeltoTrace_TaskRename(reinterpret_cast<void*>(0x100 + i), kName);
        } else {
            VeltoTrace_TaskReady(reinterpret_cast<void*>(0x100 + i));
        }
        if (i == 20) {
            fakeNow += 1u << 24;  // a TIME_HIGH pair in the stream
        }
        events++;
        EXPECT_EQ(velto_trace_control.dropped + EventsInRing(), events) << "after event " << i;
    }
    EXPECT_GT(velto_trace_control.dropped, 0u);
}

// The 32-bit count is extended on a wrap; a count a little behind the last
// one is taken as the last. Each change of the high part is a TIME_HIGH
// pair: the new high part, then the previous one.
TEST_F(Recorder, TimestampHighPartAndWrap) {
    Start(VT_MODE_FLIGHT, 16);
    fakeNow = 0xFFFFFF00u;
    VeltoTrace_IsrEnter(1);  // high part 0xFF: a pair first
    ASSERT_EQ(velto_trace_control.write_index, 3u);
    EXPECT_EQ(At(0).type, VT_EV_TIME_HIGH);
    EXPECT_EQ(At(0).payload, 0xFFu);
    EXPECT_EQ(At(1).type, VT_EV_ARG);
    EXPECT_EQ(At(1).payload, 0u);
    EXPECT_EQ(At(2).low, 0xFFFF00u);

    fakeNow = 0xFFFFFE00u;  // behind: stays at the last time
    VeltoTrace_IsrExit(1);
    EXPECT_EQ(velto_trace_control.write_index, 4u);
    EXPECT_EQ(At(3).low, 0xFFFF00u);

    fakeNow = 0x10;  // wrapped: 2^32 + 0x10, high part 0x100
    VeltoTrace_IsrEnter(2);
    ASSERT_EQ(velto_trace_control.write_index, 7u);
    EXPECT_EQ(At(4).type, VT_EV_TIME_HIGH);
    EXPECT_EQ(At(4).payload, 0x100u);
    EXPECT_EQ(At(5).payload, 0xFFu);
    EXPECT_EQ(At(6).low, 0x10u);
    EXPECT_EQ(velto_trace_control.time_high, 0x100u);
}

}  // namespace
