// SPDX-License-Identifier: Apache-2.0
// Drains of a running target against the fake GDB server: one halt and
// one batch per drain on an all-stop server, none on a non-stop one; a
// streaming ring handed back (read_index); a flight ring that wrapped past
// the last drain marks exactly the events lost.
#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "fake_gdb_server.h"
#include "fake_recorder.h"
#include "host/gdb/client.h"
#include "host/trace/decode.h"
#include "host/trace/record.h"
#include "host/trace/source.h"
#include "host/trace/writers.h"

namespace {

using namespace velto;
using namespace velto::trace;
using tracefake::Recorder;

class DrainTest : public ::testing::Test {
  protected:
    fakegdb::Server server;
    void SetUp() override { fakegdb::AddCortexMDescription(server.target()); }

    void Publish(const Recorder& r) {
        auto& t = server.target();
        if (!t.At(Recorder::kControl)) {
            t.Map(Recorder::kControl, r.ControlBytes());
            t.Map(Recorder::kRing, r.ring);
            return;
        }
        // The host's read index is the target's: keep what it wrote.
        tracefake::Ctl c = r.c;
        std::memcpy(&c.read_index, t.At(Recorder::kControl) + VT_OFF_READ_INDEX, 4);
        std::memcpy(t.At(Recorder::kControl), &c, sizeof c);
        std::memcpy(t.At(Recorder::kRing), r.ring.data(), r.ring.size());
    }
    // The resume is sent without waiting for an answer: the server may
    // take it a moment later.
    bool EventuallyRunning() {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (!server.target().running && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return server.target().running;
    }
    uint32_t ReadIndex() {
        uint32_t v;
        std::memcpy(&v, server.target().At(Recorder::kControl) + VT_OFF_READ_INDEX, 4);
        return v;
    }

    struct Seen {
        std::vector<Event> events;
        DecodeCounts counts;
    };
    Result<DrainStep> Once(Drain& d, Seen& seen) {
        return d.Next([&](const Chunk& c, std::vector<uint64_t>& heads) -> Status {
            Decode(
                c, seen.counts, [&](const Event& e) { seen.events.push_back(e); }, &heads);
            return {};
        });
    }
    gdb::Client Connect() {
        auto c = gdb::Client::Connect("127.0.0.1", server.port());
        EXPECT_TRUE(c) << c.error().message;
        return std::move(*c);
    }
};

TEST_F(DrainTest, StreamingRingIsDrainedInOneHaltAndHandedBack) {
    Recorder r(64, VT_MODE_STREAMING);
    for (uint32_t i = 0; i < 10; ++i) {
        r.Emit(VT_EV_READY, 100 + i, 0x20000100 + i);
    }
    Publish(r);
    gdb::Client client = Connect();
    Drain d(client, Recorder::kControl);
    Seen seen;
    auto first = Once(d, seen);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(seen.events.size(), 10u);
    EXPECT_EQ(ReadIndex(), 10u);
    EXPECT_TRUE(first->halted);
    // The recorder sees the slots free again: 60 more fit, with a wrap.
    r.c.read_index = 10;
    for (uint32_t i = 0; i < 60; ++i) {
        ASSERT_TRUE(r.Emit(VT_EV_SWITCH, 200 + i, 0x20000100 + i % 3));
    }
    Publish(r);
    server.ClearPackets();
    auto second = Once(d, seen);
    ASSERT_TRUE(second) << second.error().message;
    ASSERT_EQ(seen.events.size(), 70u);
    EXPECT_EQ(seen.events.back().time, 259u);
    EXPECT_EQ(seen.events.back().index, 69u);
    EXPECT_EQ(ReadIndex(), 70u);
    EXPECT_EQ(seen.counts.gapped, 0u);
    // One interrupt, the batch (a second for the slots beyond what was
    // expected), the read index written, the resume.
    EXPECT_EQ(server.CountPrefix("\x03"), 1u);
    EXPECT_EQ(server.CountPrefix("M"), 1u);
    EXPECT_LE(server.CountPrefix("m"), 4u);
    EXPECT_TRUE(EventuallyRunning());
}

TEST_F(DrainTest, FlightRingThatWrappedPastTheLastDrainMarksTheExactLoss) {
    Recorder r(16, VT_MODE_FLIGHT);
    for (uint32_t i = 0; i < 6; ++i) {
        r.Emit(VT_EV_SWITCH, 10 + i, 0x20000100);
    }
    Publish(r);
    gdb::Client client = Connect();
    Drain d(client, Recorder::kControl);
    Seen seen;
    ASSERT_TRUE(Once(d, seen));
    ASSERT_EQ(seen.events.size(), 6u);
    // 40 more one-slot events and a two-slot one: the ring holds the
    // newest 16 slots; 6 + 41 - 15 events are gone, of which 6 were seen.
    for (uint32_t i = 0; i < 40; ++i) {
        r.Emit(VT_EV_READY, 100 + i, 0x20000100);
    }
    r.Emit(VT_EV_CREATE, 200, 0x20000200, true, 0x20003000);
    Publish(r);
    auto step = Once(d, seen);
    ASSERT_TRUE(step) << step.error().message;
    ASSERT_GE(seen.events.size(), 7u);
    const Event& gap = seen.events[6];
    EXPECT_EQ(gap.kind, Kind::kGap);
    // Slots 32..47 held: readies 32..45 (times 126..139) and the create.
    EXPECT_EQ(gap.value, 26u);  // readies 100..125
    EXPECT_EQ(seen.events[7].time, 126u);
    EXPECT_EQ(seen.events.back().kind, Kind::kCreate);
    EXPECT_EQ(seen.events.size(), 6u + 1u + 14u + 1u);
    EXPECT_EQ(server.CountPrefix("M"), 0u);  // a flight ring is never written
}

TEST_F(DrainTest, NonStopServerIsDrainedWithoutHalting) {
    server.target().supported += ";QNonStop+";
    server.SetHandler([this](const std::string& p) {
        fakegdb::Target& t = server.target();
        if (p == "QNonStop:1") {
            return fakegdb::Server::Packet("OK");
        }
        if (p == "vCont;c") {
            t.running = true;
            return fakegdb::Server::Packet("OK");
        }
        if (t.running && (p[0] == 'm' || p[0] == 'M')) {
            t.running = false;
            auto reply = server.Default(p);
            t.running = true;
            return reply;
        }
        return server.Default(p);
    });
    Recorder r(32, VT_MODE_STREAMING);
    r.Emit(VT_EV_SWITCH, 5, 0x20000100);
    Publish(r);
    gdb::Client client = Connect();
    ASSERT_TRUE(client.EnterNonStop());
    ASSERT_TRUE(client.Continue());
    Drain d(client, Recorder::kControl);
    Seen seen;
    for (int i = 0; i < 3; ++i) {
        r.Emit(VT_EV_READY, 10 + i, 0x20000200);
        Publish(r);
        auto step = Once(d, seen);
        ASSERT_TRUE(step) << step.error().message;
        EXPECT_FALSE(step->halted);
        EXPECT_EQ(step->pausedMs, 0);
    }
    EXPECT_EQ(seen.events.size(), 4u);
    EXPECT_EQ(ReadIndex(), 4u);
    EXPECT_EQ(server.CountPrefix("\x03"), 0u);
    EXPECT_TRUE(EventuallyRunning());
}

TEST(DrainInterval, AimsAtHalfFullWithinItsBounds) {
    using S = std::chrono::duration<double>;
    const S least(0.002), most(0.5);
    struct Case {
        double interval, fill, next;
    } cases[] = {
        {0.1, 0.5, 0.1},      // on the aim: kept
        {0.1, 1.0, 0.05},     // full, twice the aim: halved
        {0.1, 0.25, 0.2},     // half the aim: doubled
        {0.1, 0.0, 0.2},      // empty: doubled at most
        {0.4, 0.0, 0.5},      // within the longest
        {0.003, 1.0, 0.002},  // within the shortest
        {0.2, 4.0, 0.05},     // overwritten many times over: a quarter at most
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(NextInterval(S(c.interval), c.fill, least, most).count(), c.next, 1e-12)
            << c.interval << " s at fill " << c.fill;
    }
}

}  // namespace

// A whole recording through TraceLive: stopped at once (Ctrl-C before the
// first pause) it drains once more and completes its outputs; a recorder
// that never starts ends the wait when the recording's time is up.
class LiveTest : public DrainTest {
  protected:
    struct Symbols final : velto::SymbolSource {
        std::optional<velto::Extent> Global(std::string_view name) const override {
            if (name == VT_CONTROL_SYMBOL) {
                return velto::Extent{Recorder::kControl, VT_CONTROL_SIZE};
            }
            return std::nullopt;
        }
        std::optional<velto::Extent> Member(std::string_view, std::string_view) const override {
            return std::nullopt;
        }
        std::optional<uint32_t> TypeSize(std::string_view) const override { return std::nullopt; }
    } symbols;
};

TEST_F(LiveTest, StoppedRecordingCompletesItsOutputsAndLeavesTheTargetRunning) {
    Recorder r(64, VT_MODE_STREAMING);
    for (uint32_t i = 0; i < 5; ++i) {
        r.Emit(VT_EV_SWITCH, 10 * i, 0x20000100 + i % 2);
    }
    Publish(r);
    gdb::Client client = Connect();
    Program program;
    program.symbols = &symbols;
    const std::string path =
        ::testing::TempDir() + "velto-live-" + std::to_string(::getpid()) + ".vtr";
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(OpenOutput(path).value());
    std::atomic<bool> stop{true};
    LiveOptions options;
    options.stop = &stop;
    auto outcome = TraceLive(program, client, std::move(sinks), "test", options);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(outcome->summary.events, 5u);
    EXPECT_EQ(outcome->drains, 2u);  // the first, and the last after the stop
    EXPECT_TRUE(EventuallyRunning());
    auto again = TraceFile({}, path, {});
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->summary.events, 5u);
    EXPECT_TRUE(again->notes.empty());  // ended cleanly
    std::remove(path.c_str());
}

TEST_F(LiveTest, ARecorderThatNeverStartsEndsTheWaitInTime) {
    server.target().Map(Recorder::kControl, std::vector<uint8_t>(VT_CONTROL_SIZE, 0));
    gdb::Client client = Connect();
    Program program;
    program.symbols = &symbols;
    LiveOptions options;
    options.duration = std::chrono::duration<double>(0.2);
    const auto start = std::chrono::steady_clock::now();
    auto outcome = TraceLive(program, client, {}, "test", options);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find("did not start"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(EventuallyRunning());
}
