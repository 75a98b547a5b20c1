// SPDX-License-Identifier: Apache-2.0
// The trace reader on synthetic rings: decoding (wraps, an ARG at the
// oldest edge, TIME_HIGH escapes read backwards, times that run back,
// DROPPED), the statistics, the .vtr round trip and the outputs' escaping.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "fake_recorder.h"
#include "host/trace/decode.h"
#include "host/trace/record.h"
#include "host/trace/source.h"
#include "host/trace/tail.h"
#include "host/trace/vtr.h"
#include "host/trace/writers.h"

namespace {

using namespace velto;
using namespace velto::trace;
using tracefake::Recorder;

constexpr uint32_t kA = 0x20000100, kB = 0x20000200;
constexpr uint32_t kNameA = 0x20003000, kNameB = 0x20003040;

// Target memory from byte blocks at addresses.
class Blocks final : public MemorySource {
  public:
    std::map<uint32_t, std::vector<uint8_t>> blocks;
    Result<std::size_t> Read(uint32_t address, std::span<uint8_t> out) override {
        for (const auto& [at, bytes] : blocks) {
            if (address >= at && address < at + bytes.size()) {
                const std::size_t n = std::min(out.size(), at + bytes.size() - address);
                std::copy_n(bytes.begin() + (address - at), n, out.begin());
                return n;
            }
        }
        return std::size_t{0};
    }
    void Text(uint32_t at, const std::string& s) {
        blocks[at] = std::vector<uint8_t>(s.begin(), s.end());
        blocks[at].push_back(0);
    }
};

Blocks MemoryOf(const Recorder& r) {
    Blocks m;
    m.blocks[Recorder::kControl] = r.ControlBytes();
    m.blocks[Recorder::kRing] = r.ring;
    return m;
}

std::vector<Event> DecodeHeld(const Recorder& r, DecodeCounts* out = nullptr) {
    Blocks m = MemoryOf(r);
    auto held = ReadHeld(m, Recorder::kControl);
    EXPECT_TRUE(held) << held.error().message;
    std::vector<Event> events;
    DecodeCounts counts;
    Decode(held->chunk, counts, [&](const Event& e) { events.push_back(e); });
    if (out) {
        *out = counts;
    }
    return events;
}

TEST(TraceDecode, ControlBlockChecks) {
    Recorder r(16, VT_MODE_FLIGHT);
    struct Case {
        const char* what;
        void (*spoil)(tracefake::Ctl&);
        const char* says;
    } cases[] = {
        {"zero", [](tracefake::Ctl& c) { c = {}; }, "has not started"},
        {"magic", [](tracefake::Ctl& c) { c.magic ^= 1; }, "magic"},
        {"version", [](tracefake::Ctl& c) { c.version = 9; }, "version 9"},
        {"slot size", [](tracefake::Ctl& c) { c.slot_size = 4; }, "slot size"},
        {"capacity", [](tracefake::Ctl& c) { c.capacity = 12; }, "power of two"},
        {"huge", [](tracefake::Ctl& c) { c.capacity = 1u << 30; }, "power of two"},
        {"mode", [](tracefake::Ctl& c) { c.mode = 7; }, "mode 7"},
        {"frequency", [](tracefake::Ctl& c) { c.timestamp_hz = 0; }, "frequency"},
        {"end", [](tracefake::Ctl& c) { c.buffer = 0xFFFFFFF0u; }, "end of the address"},
    };
    for (const Case& k : cases) {
        Recorder spoilt = r;
        k.spoil(spoilt.c);
        auto parsed = ParseControl(spoilt.ControlBytes());
        ASSERT_FALSE(parsed) << k.what;
        EXPECT_NE(parsed.error().message.find(k.says), std::string::npos)
            << k.what << ": " << parsed.error().message;
    }
    EXPECT_TRUE(ParseControl(r.ControlBytes()));
}

// A flight ring that wrapped, with an escape of the time's high part in
// the middle and a create's ARG slot at the oldest edge: the edge is
// skipped, every time is whole, the overwritten events are one gap first.
TEST(TraceDecode, WrappedFlightRingWithEscapesAndAnArgAtTheEdge) {
    Recorder r(8, VT_MODE_FLIGHT);
    r.Emit(VT_EV_SWITCH, 10, kA);
    r.Emit(VT_EV_CREATE, 20, kB, true, kNameB);         // slots 1, 2
    r.Emit(VT_EV_READY, 30, kB);                        // 3
    r.Emit(VT_EV_SWITCH, 40, kB);                       // 4
    r.Emit(VT_EV_ISR_ENTER, 50, 15);                    // 5
    r.Emit(VT_EV_ISR_EXIT, 60, 15);                     // 6
    r.Emit(VT_EV_SWITCH, (uint64_t{3} << 24) + 5, kA);  // escape 7, 8; switch 9
    // Slots 0 and 1 overwritten: the oldest is slot 2, the create's ARG.
    ASSERT_EQ(r.c.write_index, 10u);
    ASSERT_EQ(r.c.dropped, 2u);  // the switch and the create
    DecodeCounts counts;
    const auto events = DecodeHeld(r, &counts);
    EXPECT_EQ(counts.skippedEdge, 1u);
    EXPECT_EQ(counts.invalid, 0u);
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].kind, Kind::kGap);
    EXPECT_EQ(events[0].value, 2u);
    EXPECT_EQ(events[1].kind, Kind::kReady);
    EXPECT_EQ(events[1].time, 30u);
    EXPECT_EQ(events[1].index, 3u);
    EXPECT_EQ(events[4].kind, Kind::kIsrExit);
    EXPECT_EQ(events[4].time, 60u);
    EXPECT_EQ(events[5].kind, Kind::kSwitch);
    EXPECT_EQ(events[5].time, (uint64_t{3} << 24) + 5);
    EXPECT_EQ(events[5].index, 9u);
}

// Times whose high part goes back (a timestamp the user replaced, a
// counter that restarted) decode as written and are counted, not hidden.
TEST(TraceDecode, TimeHighGoingBackwardsIsDecodedAndCounted) {
    Recorder r(32, VT_MODE_FLIGHT);
    r.Emit(VT_EV_SWITCH, (uint64_t{5} << 24) + 1, kA);
    r.Emit(VT_EV_SWITCH, (uint64_t{2} << 24) + 7, kB);
    r.Emit(VT_EV_SWITCH, (uint64_t{2} << 24) + 9, kA);
    DecodeCounts counts;
    const auto events = DecodeHeld(r, &counts);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].time, (uint64_t{5} << 24) + 1);
    EXPECT_EQ(events[1].time, (uint64_t{2} << 24) + 7);
    EXPECT_EQ(events[2].time, (uint64_t{2} << 24) + 9);
    EXPECT_EQ(counts.timeBackwards, 1u);
}

// A full streaming ring drops and counts; the next event that fits comes
// after a DROPPED slot with the exact count.
TEST(TraceDecode, StreamingDropsAreOneGapWithTheExactCount) {
    Recorder r(8, VT_MODE_STREAMING);
    for (uint32_t i = 0; i < 8; ++i) {
        ASSERT_TRUE(r.Emit(VT_EV_READY, 100 + i, kA));
    }
    for (uint32_t i = 0; i < 5; ++i) {
        ASSERT_FALSE(r.Emit(VT_EV_READY, 200 + i, kA));
    }
    r.c.read_index = 8;  // the host took them
    ASSERT_TRUE(r.Emit(VT_EV_SWITCH, 300, kB));
    EXPECT_EQ(r.c.dropped, 5u);
    const auto events = DecodeHeld(r);
    ASSERT_EQ(events.size(), 8u);  // the newest 8 slots: 6 readies, the gap, the switch
    EXPECT_EQ(events[6].kind, Kind::kGap);
    EXPECT_EQ(events[6].value, 5u);
    EXPECT_EQ(events[7].kind, Kind::kSwitch);
}

TEST(TraceDecode, SlotsThatAreNoEventAreCountedAndLeftOut) {
    Chunk c;
    c.slots = {{VT_EV_SWITCH << 24 | 1, kA},
               {VT_EV_CREATE << 24 | 2, kB},  // its ARG missing
               {VT_EV_READY << 24 | 3, kB},
               {0x42u << 24 | 4, 0},  // no such type
               {VT_EV_EMPTY << 24, 0},
               {VT_EV_RENAME << 24 | 5, kB}};  // at the newest edge without ARG
    DecodeCounts counts;
    std::vector<Event> events;
    Decode(c, counts, [&](const Event& e) { events.push_back(e); });
    EXPECT_EQ(events.size(), 2u);
    EXPECT_EQ(counts.invalid, 4u);
}

// Statistics of a known schedule (1 tick = 1 µs): B wakes at 100 and runs
// at 110 (response 10), an interrupt nests in another, A is preempted at
// 110 and runs again at 200 with no ready between (ready wait 90).
TEST(TraceStats, ResponseReadyWaitAndNestedInterrupts) {
    Recorder r(64, VT_MODE_FLIGHT);
    r.Emit(VT_EV_SWITCH, 0, kA);
    r.Emit(VT_EV_ISR_ENTER, 20, 15);
    r.Emit(VT_EV_ISR_ENTER, 22, 16);
    r.Emit(VT_EV_ISR_EXIT, 26, 16);
    r.Emit(VT_EV_ISR_EXIT, 30, 15);
    r.Emit(VT_EV_READY, 100, kB);
    r.Emit(VT_EV_SWITCH, 110, kB);
    r.Emit(VT_EV_SWITCH, 150, 0);  // B blocks, the kernel idles
    r.Emit(VT_EV_SWITCH, 200, kA);
    r.Emit(VT_EV_READY, 210, kB);
    r.Emit(VT_EV_SWITCH, 250, kB);
    r.Emit(VT_EV_SWITCH, 300, kA);
    Blocks m = MemoryOf(r);
    m.Text(kNameB, "Worker\"B");
    auto held = ReadHeld(m, Recorder::kControl);
    ASSERT_TRUE(held);
    Statistics stats(1000000);
    Names names;
    DecodeCounts counts;
    Decode(held->chunk, counts, [&](const Event& e) {
        names.Apply(e);
        stats.On(e, names);
    });
    const Summary s = stats.Take(names);
    ASSERT_EQ(s.tasks.size(), 2u);
    const Figures& a = s.tasks[0];
    const Figures& b = s.tasks[1];
    EXPECT_EQ(a.activations, 3u);
    EXPECT_EQ(a.runTotal, 110u + 50u);  // 0-110, 200-250, 300 is the end
    EXPECT_EQ(a.readyWaitMax, 90u);     // 110-200 preempted, then 250-300
    EXPECT_EQ(a.response.count, 0u);
    EXPECT_EQ(b.activations, 2u);
    EXPECT_EQ(b.response.count, 2u);
    EXPECT_EQ(b.response.min, 10u);
    EXPECT_EQ(b.response.max, 40u);
    EXPECT_EQ(b.run.total, 40u + 50u);
    EXPECT_EQ(s.idle, 50u);
    ASSERT_EQ(s.interrupts.size(), 2u);
    EXPECT_EQ(s.interrupts[0].runTotal, 6u);  // 20-30 less the nested 4
    EXPECT_EQ(s.interrupts[1].runTotal, 4u);
    EXPECT_DOUBLE_EQ(s.Percent(a.runTotal), 100.0 * 160 / 300);
}

// A gap ends what was under way: the run across it is not counted.
TEST(TraceStats, AGapEndsTheRunUnderWay) {
    Statistics stats(1000);
    Names names;
    for (const Event& e :
         {Event{0, 0, Kind::kSwitch, 0, kA, 0}, Event{1, 10, Kind::kGap, 0, 7, 0},
          Event{2, 30, Kind::kSwitch, 0, kB, 0}, Event{3, 40, Kind::kSwitch, 0, kA, 0}}) {
        stats.On(e, names);
    }
    const Summary s = stats.Take(names);
    EXPECT_EQ(s.dropped, 7u);
    EXPECT_EQ(s.tasks[0].runTotal, 0u);  // A's run from 0 crossed the gap; from 40 on it is the end
    EXPECT_EQ(s.tasks[1].runTotal, 10u);
    EXPECT_FALSE(s.tasks[0].readyWaitSeen);  // its switch-out was in the gap
}

struct Outputs {
    std::filesystem::path dir;
    Outputs() {
        dir = std::filesystem::temp_directory_path() /
              ("velto-trace-test-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    ~Outputs() { std::filesystem::remove_all(dir); }
    std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Recorder Hostile() {
    Recorder r(64, VT_MODE_FLIGHT);
    r.Emit(VT_EV_CREATE, 1, kA, true, kNameA);
    r.Emit(VT_EV_SWITCH, 2, kA);
    r.Emit(VT_EV_MARK | 3, 3, 42);
    r.Emit(VT_EV_READY, 4, kB);  // B named only by its record
    r.Emit(VT_EV_SWITCH, 5, kB);
    r.Emit(VT_EV_SWITCH, 9, kA);
    return r;
}

Blocks HostileMemory(const Recorder& r) {
    Blocks m = MemoryOf(r);
    m.Text(kNameA, "</script><b>\"A\x01\xff");
    m.Text(kNameB, "B&amp;");
    // B's record: its name pointer at offset 32.
    std::vector<uint8_t> record(36, 0);
    std::memcpy(&record[32], &kNameB, 4);
    m.blocks[kB] = record;
    return m;
}

Result<Outcome> WriteAll(const Outputs& out, MemorySource& memory, Program program = {}) {
    std::vector<std::unique_ptr<Sink>> sinks;
    for (const char* name : {"t.vtr", "t.json", "t.ctf", "t.html"}) {
        auto sink = OpenOutput(out / name);
        if (!sink) {
            return sink.error();
        }
        sinks.push_back(std::move(*sink));
    }
    auto held = ReadHeld(memory, Recorder::kControl);
    if (!held) {
        return held.error();
    }
    TraceInfo info;
    info.timestampHz = held->control.timestampHz;
    info.source = "test";
    Pipeline p(info, Names(nullptr, {}, program.recordName), std::move(sinks));
    if (auto st = p.Begin(); !st) {
        return st.error();
    }
    if (auto st = p.Feed(held->chunk, &memory); !st) {
        return st.error();
    }
    auto s = p.End();
    if (!s) {
        return s.error();
    }
    Outcome o;
    o.summary = *s;
    return o;
}

// Every output is written from one decoding; the .vtr file read back gives
// the same statistics and the same JSON, without the target.
TEST(TraceOutputs, VtrReadsBackToTheSameTrace) {
    Outputs out;
    Recorder r = Hostile();
    Blocks m = HostileMemory(r);
    Program program;
    program.recordName = 32;
    auto first = WriteAll(out, m, program);
    ASSERT_TRUE(first) << first.error().message;
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(OpenOutput(out / "again.json").value());
    auto again = TraceFile({}, out / "t.vtr", std::move(sinks));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(StatsJson(again->summary), StatsJson(first->summary));
    EXPECT_EQ(Slurp(out / "again.json"), Slurp(out / "t.json"));
    EXPECT_TRUE(again->notes.empty());
    EXPECT_EQ(first->summary.tasks[1].name, "B&amp;");

    // Cut short, it reads up to its last whole record and says so.
    const std::string whole = Slurp(out / "t.vtr");
    std::ofstream(out / "cut.vtr", std::ios::binary) << whole.substr(0, whole.size() - 20);
    auto cut = TraceFile({}, out / "cut.vtr", {});
    ASSERT_TRUE(cut) << cut.error().message;
    EXPECT_FALSE(cut->notes.empty());
    std::ofstream(out / "bad.vtr", std::ios::binary) << "VELTOVTX" << std::string(24, '\0');
    EXPECT_FALSE(TraceFile({}, out / "bad.vtr", {}));
}

// The Trace Event Format: a track per task and interrupt named by M
// events, runs as X events, target text escaped.
TEST(TraceOutputs, JsonIsTheTraceEventFormatWithTargetTextEscaped) {
    Outputs out;
    Recorder r = Hostile();
    Blocks m = HostileMemory(r);
    Program program;
    program.recordName = 32;
    ASSERT_TRUE(WriteAll(out, m, program));
    const auto doc = nlohmann::json::parse(Slurp(out / "t.json"));
    std::map<int, std::string> threads;
    int runs = 0;
    for (const auto& e : doc.at("traceEvents")) {
        ASSERT_TRUE(e.contains("ph") && e.contains("pid"));
        const std::string ph = e["ph"];
        if (ph == "M" && e["name"] == "thread_name" && e["pid"] == 1) {
            threads[e["tid"]] = e["args"]["name"];
        }
        if (ph == "X") {
            ++runs;
            EXPECT_GE(e["dur"].get<double>(), 0);
            EXPECT_TRUE(e["ts"].is_number());
        }
    }
    EXPECT_EQ(runs, 3);  // A 2-5, B 5-9, A 9-9
    EXPECT_EQ(threads[0], "Idle");
    EXPECT_EQ(threads[1], "</script><b>\"A\x01\xEF\xBF\xBD");
    EXPECT_EQ(threads[2], "B&amp;");
    // The page's data cannot close its script element.
    const std::string html = Slurp(out / "t.html");
    EXPECT_EQ(html.find("</script><b>"), std::string::npos);
    EXPECT_NE(html.find("\\u003c/script>\\u003cb>"), std::string::npos);
}

// A .ctf directory replaces one velto wrote, never anything else.
TEST(TraceOutputs, CtfDirectoryIsReplacedOnlyWhenVeltoMadeIt) {
    Outputs out;
    ASSERT_TRUE(OpenCtfWriter(out / "a.ctf"));
    EXPECT_TRUE(std::filesystem::exists(out / ("a.ctf/" + std::string(kCtfMarker))));
    EXPECT_TRUE(OpenCtfWriter(out / "a.ctf"));  // made by velto: replaced
    std::filesystem::create_directory(out / "mine.ctf");
    std::ofstream(out / "mine.ctf/keep") << "x";
    EXPECT_FALSE(OpenCtfWriter(out / "mine.ctf"));
    EXPECT_TRUE(std::filesystem::exists(out / "mine.ctf/keep"));
    std::ofstream(out / "file.ctf") << "x";
    EXPECT_FALSE(OpenCtfWriter(out / "file.ctf"));
    std::filesystem::create_directory_symlink(out / "a.ctf", out / "link.ctf");
    EXPECT_FALSE(OpenCtfWriter(out / "link.ctf"));
    EXPECT_FALSE(OpenOutput(out / "t.txt"));
}

#ifdef VELTO_BABELTRACE2
// babeltrace2 reads the CTF trace event for event.
TEST(TraceOutputs, BabeltraceReadsTheCtfTrace) {
    Outputs out;
    Recorder r = Hostile();
    Blocks m = HostileMemory(r);
    Program program;
    program.recordName = 32;
    ASSERT_TRUE(WriteAll(out, m, program));
    const std::string command = std::string(VELTO_BABELTRACE2) + " " + (out / "t.ctf") + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) {
        text.append(buf, n);
    }
    ASSERT_EQ(pclose(p), 0) << text;
    std::vector<std::string> names;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto from = line.find(") ") + 2;
        names.push_back(line.substr(from, line.find(": ", from) - from));
    }
    const std::vector<std::string> expected = {"create", "switch", "mark",  "task_name",
                                               "ready",  "switch", "switch"};
    EXPECT_EQ(names, expected) << text;
}
#endif

}  // namespace

namespace {

struct ControlSymbol final : velto::SymbolSource {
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
};

// What the crash report and monitor velto trace show: the newest events,
// newest last, times before the newest, the overwritten ones said apart;
// a program without the recorder has none.
TEST(TraceTail, NewestEventsWithTimesBeforeTheLast) {
    Recorder r(8, VT_MODE_FLIGHT);
    for (uint32_t i = 0; i < 10; ++i) {
        r.Emit(VT_EV_SWITCH, 1000 + 100 * i, i % 2 ? kA : kB);
    }
    r.Emit(VT_EV_ISR_ENTER, 2500, 15);
    Blocks m = HostileMemory(r);
    ControlSymbol symbols;
    auto tail = LastEvents(symbols, m, 3);
    ASSERT_TRUE(tail) << tail.error().message;
    ASSERT_TRUE(*tail);
    const Tail& t = **tail;
    EXPECT_EQ(t.held, 8u);
    EXPECT_EQ(t.overwritten, 3u);
    ASSERT_EQ(t.events.size(), 3u);
    EXPECT_EQ(t.events[0].kind, "switch");
    EXPECT_DOUBLE_EQ(t.events[0].us, -700.0);  // 1800 of 2500 at 1 MHz
    EXPECT_DOUBLE_EQ(t.events[2].us, 0.0);
    EXPECT_EQ(t.events[2].subject, "SysTick");
    EXPECT_EQ(t.events[1].subject, "task 0x20000100");
    const std::string text = TailText(t);
    EXPECT_NE(text.find("3 overwritten"), std::string::npos) << text;

    Blocks none;
    struct NoSymbols final : velto::SymbolSource {
        std::optional<velto::Extent> Global(std::string_view) const override { return {}; }
        std::optional<velto::Extent> Member(std::string_view, std::string_view) const override {
            return {};
        }
        std::optional<uint32_t> TypeSize(std::string_view) const override { return {}; }
    } nothing;
    auto absent = LastEvents(nothing, none, 3);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(*absent);
    EXPECT_FALSE(LastEvents(symbols, none, 3));  // the recorder's block is not in the memory
}

}  // namespace
