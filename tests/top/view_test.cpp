// SPDX-License-Identifier: Apache-2.0
// What a refresh shows: the shares and events the statistics make of the
// looks, the frame at 80x24 and wider, the JSON line read back as it was
// written, and the HTML chart's escaping.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "host/top/cpu_chart.h"
#include "host/top/refresh_json.h"
#include "host/top/statistics.h"
#include "host/top/view.h"

namespace {

using velto::top::Refresh;
using velto::top::Sample;
using velto::top::Statistics;
using velto::top::TaskSample;

// Builds one look from (id, counter) pairs. The id serves as the task's address and, in decimal,
// as its name, so 0x1000 becomes "T4096". The one counter fills both execTotal and activations.
// "time" is the kernel's clock and "at" is the host's in seconds, and the two move independently,
// which lets a case stop or turn back kernel time while a second passes on the host.
Sample Look(uint32_t time, std::vector<std::pair<uint32_t, uint32_t>> execTotals, double at,
            uint32_t current = 0) {
    Sample s;
    s.time = time;
    s.current = current;
    s.at = std::chrono::steady_clock::time_point(
        std::chrono::milliseconds(static_cast<int64_t>(at * 1000)));
    for (const auto& [id, exec] : execTotals) {
        TaskSample t;
        t.address = id;
        t.name = "T" + std::to_string(id);
        t.execTotal = exec;
        t.activations = exec;
        s.tasks.push_back(t);
    }
    return s;
}

TEST(TopStatistics, SharesFromTheKernelsCounters) {
    // A share is the counter's growth over the kernel time's growth: 300 of 1000 gives 30.0, 600
    // of 1000 gives 60.0, and the remaining 10.0 is idle. A task with no earlier count has no
    // share yet, and its count is not taken from idle: 100 less the 50 of the known task leaves
    // 50.0.
    struct Case {
        const char* what;
        Sample before, after;
        // An empty optional stands for "no share can be told", which differs from a share of 0.
        std::vector<std::optional<double>> cpu;
        std::optional<double> idle;
        std::string event;
    } cases[] = {
        {"two tasks and idle",
         Look(1000, {{1, 0}, {2, 0}}, 0),
         Look(2000, {{1, 300}, {2, 600}}, 1),
         {30.0, 60.0},
         10.0,
         ""},
        // A count read a tick ahead of the time: never below 0 idle.
        {"counters ahead of the time",
         Look(0, {{1, 0}}, 0),
         Look(100, {{1, 101}}, 1),
         {101.0},
         0.0,
         ""},
        {"a task new in the list",
         Look(0, {{1, 0}}, 0),
         Look(100, {{1, 50}, {2, 50}}, 1),
         {50.0, std::nullopt},
         50.0,
         ""},
        {"time went back",
         Look(5000, {{1, 4000}}, 0),
         Look(10, {{1, 5}}, 1),
         {std::nullopt},
         std::nullopt,
         "reset"},
        {"a counter went back",
         Look(5000, {{1, 4000}}, 0),
         Look(6000, {{1, 5}}, 1),
         {std::nullopt},
         std::nullopt,
         "reset"},
        {"time stood still",
         Look(5000, {{1, 4000}}, 0),
         Look(5000, {{1, 4000}}, 1),
         {std::nullopt},
         std::nullopt,
         "still"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // New statistics for each case, since Next measures against the look before it and must
        // not see the previous case's.
        Statistics statistics(true);
        const Refresh first = statistics.Next(c.before);
        // The first look has nothing to be measured against, so even idle is empty.
        EXPECT_FALSE(first.idleCpu);
        const Refresh r = statistics.Next(c.after);
        // Asserted rather than expected, because the loop below indexes r.tasks up to this count.
        ASSERT_EQ(r.tasks.size(), c.cpu.size());
        for (std::size_t i = 0; i < c.cpu.size(); ++i) {
            EXPECT_EQ(r.tasks[i].cpu, c.cpu[i]) << i;
        }
        EXPECT_EQ(r.idleCpu, c.idle);
        EXPECT_EQ(r.events.empty() ? "" : r.events[0].kind, c.event);
        // The looks are one second apart on the host's clock. A reset leaves no interval to speak
        // of, while a kernel time that stood still keeps its full second.
        EXPECT_DOUBLE_EQ(r.intervalS, c.event == "reset" ? 0.0 : 1.0);
    }
}

TEST(TopStatistics, SharesBySamplingWithoutCounters) {
    // A window of four looks, fed five below, so the oldest must drop out.
    Statistics statistics(false, 0, 4);
    Refresh r;
    // Time and counters stay at 0 throughout. Only the current task changes, so the shares can
    // come from nothing else; a current of 0 is no task and counts as idle.
    for (uint32_t current : {1u, 1u, 2u, 0u, 1u}) {
        r = statistics.Next(Look(0, {{1, 0}, {2, 0}}, 0, current));
    }
    // The last four looks: 1, 2, none, 1.
    EXPECT_EQ(r.method, "sampling");
    // T1 is in two of the last four looks, hence 50. Had the first look been kept, it would be
    // three of five, or 60.
    EXPECT_DOUBLE_EQ(*r.tasks[0].cpu, 50.0);
    EXPECT_DOUBLE_EQ(*r.tasks[1].cpu, 25.0);
    EXPECT_DOUBLE_EQ(*r.idleCpu, 25.0);
}

// Each stack judged alone and among its neighbours: a task whose stack ran
// past its bottom overwrites the record below it.
TEST(TopStatistics, StacksAreJudgedAmongTheirNeighbours) {
    // A: record 0x1000, stack [0x1100, 0x1200); B: record right below it.
    Sample s = Look(0, {{0x1000, 0}, {0x10C0, 0}, {0x3000, 0}}, 0, 0x3000);
    // The second record, at 0x10C0, lies 0x40 below the first stack's bottom at 0x1100, so a stack
    // that runs down past 0x1100 enters it.
    const uint32_t bases[] = {0x1100, 0x2100, 0x3100};
    for (std::size_t i = 0; i < 3; ++i) {
        TaskSample& t = s.tasks[i];
        t.stackBottom = bases[i];
        t.stackSize = 0x100;
        // Each stack starts out healthy: the pointer is inside it and the high-water mark is
        // halfway, with 0x80 of 0x100 bytes used. The lines after the loop then spoil single
        // values.
        t.stackPointer = bases[i] + 0xC0;
        t.highWater = bases[i] + 0x80;
    }
    s.tasks[0].stackPointer = 0x10D0;  // 0x30 bytes below its bottom
    // Usage counts from the top down to this mark: 0x1200 - 0x1100 = 0x100, the whole stack.
    s.tasks[0].highWater = 0x1100;
    s.tasks[2].stackPointer = 0x10;  // the running task's: from its last switch-out
    const Refresh r = Statistics(true, 0x40).Next(s);
    ASSERT_EQ(r.tasks.size(), 3u);
    EXPECT_EQ(r.tasks[0].stack.verdict, velto::StackVerdict::kSpOutside);
    EXPECT_EQ(r.tasks[0].stack.used, 0x100u);
    // This task's own stack values are in order. The verdict comes from its neighbour's pointer,
    // 0x10D0, which lies inside this task's record, and the evidence has to name that neighbour.
    EXPECT_EQ(r.tasks[1].stack.verdict, velto::StackVerdict::kOverwritten);
    EXPECT_NE(r.tasks[1].stack.evidence.find("T4096"), std::string::npos)
        << r.tasks[1].stack.evidence;
    // The pointer 0x10 is far outside the stack, but this task is the running one, so the stale
    // value neither spoils the verdict nor is shown.
    EXPECT_EQ(r.tasks[2].stack.verdict, velto::StackVerdict::kOk);
    EXPECT_FALSE(r.tasks[2].stack.pointer);
    // A stack whose first scan is still to come is not judged.
    s.tasks[2].stackPending = true;
    // Without a high-water mark there is no usage to report, so both the verdict and the used size
    // must be empty rather than 0.
    s.tasks[2].highWater.reset();
    const Refresh pending = Statistics(true, 0x40).Next(s);
    EXPECT_FALSE(pending.tasks[2].stack.verdict);
    EXPECT_FALSE(pending.tasks[2].stack.used);
}

// Fills a refresh by hand, without the statistics, so that the output tests can look for known
// text. Worker 3 is the one busy task, and its 98.5 with 1.5 idle makes 100.
Refresh ManyTasks(std::size_t n) {
    Refresh r;
    r.time = 123456;
    r.intervalS = 0.2;
    r.pausedMs = 0.5;
    r.method = "counters";
    r.mode = "all-stop";
    r.link = "127.0.0.1:1234";
    r.idleCpu = 1.5;
    for (std::size_t i = 0; i < n; ++i) {
        velto::top::TaskRow t;
        t.id = 0x20000000 + static_cast<uint32_t>(i) * 0x40;
        t.name = "Worker " + std::to_string(i);
        t.state = "Waiting (mailbox is full), with Timeout";
        t.priority = 100 + static_cast<uint32_t>(i);
        t.cpu = i == 3 ? 98.5 : 0.0;
        t.activationsPerS = 1000;
        t.preemptionsPerS = 12;
        t.stack.used = 1024;
        t.stack.size = 4096;
        t.stack.percent = 25;
        r.tasks.push_back(t);
    }
    // Only lists that have a sixth task get the hostile name; smaller ones would be indexed past
    // their end.
    if (n > 5) {
        // An escape sequence that would clear a terminal, then a byte that is never valid in
        // UTF-8.
        r.tasks[5].name = "Evil\x1b[2J\xff";
        r.tasks[5].stack.verdict = velto::StackVerdict::kSpOutside;
    }
    return r;
}

// Counts UTF-8 characters by leaving out continuation bytes (10xxxxxx): the two bytes C3 A9 make
// one column. It takes each character to be one column wide.
std::size_t Columns(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

TEST(TopView, FitsTheScreenAndScrolls) {
    using namespace velto::top;
    const Refresh r = ManyTasks(100);
    History history;
    history.Add(r);
    ViewState state;
    for (const auto& [w, h] : {std::pair{80, 24}, std::pair{200, 50}}) {
        SCOPED_TRACE(w);
        const auto lines = RenderFrame(r, history, state, w, h, true);
        EXPECT_LE(lines.size(), static_cast<std::size_t>(h));
        for (const Line& l : lines) {
            EXPECT_LE(Columns(l.text), static_cast<std::size_t>(w)) << l.text;
            EXPECT_EQ(l.text.find('\x1b'), std::string::npos) << l.text;
        }
        const std::string text = FrameText(lines);
        // Sorted by CPU share: the busy task first.
        EXPECT_LT(text.find("Worker 3 "), text.find("Worker 0 "));
        EXPECT_NE(text.find("/100"), std::string::npos) << text;
        EXPECT_NE(text.find(w >= 120 ? "Waiting (mailbox is full), with Timeout" : "mbox full+t"),
                  std::string::npos);
        EXPECT_NE(text.find("kernel time 123456"), std::string::npos);
        EXPECT_NE(text.find("halted 0.50 ms (0.25%)"), std::string::npos);
    }
    state.scroll = 1000;  // past the end: the last page
    const std::string last = FrameText(RenderFrame(r, history, state, 80, 24, false));
    EXPECT_NE(last.find("83-100/100"), std::string::npos) << last;
    // Every task, as a plain-text frame.
    state = {};
    state.keys = false;
    const auto all = RenderFrame(r, history, state, 80, 0, false);
    EXPECT_EQ(all.size(), 100u + 5u);
    EXPECT_NE(FrameText(all).find("Evil\\x1b[2J"), std::string::npos);
}

// An empty task list is a kernel that has not started yet, unless the
// refresh could not read the list (its event says why) or the link is down.
TEST(TopView, AnEmptyListSaysNoTasksYet) {
    using namespace velto::top;
    struct Case {
        const char* label;
        bool linkUp;
        std::vector<Event> events;
        bool said;
    } cases[] = {
        {"not started", true, {}, true},
        {"unreadable", true, {{"error", "cannot read 0x20000000"}}, false},
        {"link down", false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Refresh r = ManyTasks(0);
        r.linkUp = c.linkUp;
        r.events = c.events;
        History history;
        history.Add(r);
        const std::string text = FrameText(RenderFrame(r, history, ViewState{}, 80, 24, false));
        EXPECT_EQ(text.find("no tasks yet") != std::string::npos, c.said) << text;
    }
    EXPECT_EQ(FrameText(RenderFrame(ManyTasks(3), History{}, ViewState{}, 80, 24, false))
                  .find("no tasks yet"),
              std::string::npos);
}

TEST(TopJson, ARefreshReadsBackAsWritten) {
    Refresh r = ManyTasks(3);
    r.events.push_back({"reset", "the target was reset"});
    r.tasks[0].cpu = 1.0 / 3.0;
    const Refresh back = velto::top::AsWritten(r);
    EXPECT_DOUBLE_EQ(*back.tasks[0].cpu, 0.33);
    EXPECT_EQ(velto::top::RefreshLine(back), velto::top::RefreshLine(r));
    ASSERT_EQ(back.tasks.size(), 3u);
    EXPECT_EQ(back.events, r.events);
    // Shown at 80 columns, state and all, the same before and after.
    r.tasks[0].name = std::string("Lo\xffg", 4);
    EXPECT_EQ(velto::top::AsWritten(r).tasks[0].name, r.tasks[0].name);
    std::string overflowing = velto::top::RefreshLine(r);
    overflowing.replace(overflowing.find("\"time\":123456"), 13, "\"time\":1e300");
    std::string negative = velto::top::RefreshLine(r);
    negative.replace(negative.find("\"priority\":100"), 15, "\"priority\":-1");
    for (const std::string& bad :
         {std::string(""), std::string("{}"), std::string("[1]"), std::string("{\"version\":1}"),
          std::string("{\"version\":2,\"time\":0}"), overflowing, negative}) {
        EXPECT_FALSE(velto::top::ParseRefreshLine(bad)) << bad;
    }
}

TEST(TopHtml, TargetTextIsEscaped) {
    velto::top::CpuChart chart;
    Refresh r = ManyTasks(2);
    r.tasks[0].name = "<script>alert(1)</script>";
    r.tasks[1].name = "A&B \"q\" 'x'";
    r.events.push_back({"stopped", "<b>x</b>"});
    ASSERT_TRUE(chart.Add(r));
    r.elapsedS = 1;
    ASSERT_TRUE(chart.Add(r));
    const std::string html = chart.Html("velto top: <file>");
    EXPECT_EQ(html.find("<script>"), std::string::npos);
    EXPECT_EQ(html.find("<b>"), std::string::npos);
    EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    EXPECT_NE(html.find("A&amp;B &quot;q&quot; &apos;x&apos;"), std::string::npos);
    EXPECT_NE(html.find("velto top: &lt;file&gt;"), std::string::npos);
    // One chart per task and one for idle.
    std::size_t charts = 0;
    for (auto at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1)) {
        ++charts;
    }
    EXPECT_EQ(charts, 3u);
}

// The time axis: round steps from 0 s to the end, at most nine marks,
// whatever the length of the recording.
TEST(TopHtml, TimeAxisMarksRoundSteps) {
    const std::vector<std::pair<double, std::vector<double>>> cases = {
        {0, {0}},
        {1, {0, 0.2, 0.4, 0.6, 0.8, 1.0}},
        {8, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {30, {0, 5, 10, 15, 20, 25, 30}},
        {3600, {0, 500, 1000, 1500, 2000, 2500, 3000, 3500}},
        {0.05, {0, 0.01, 0.02, 0.03, 0.04, 0.05}},
    };
    for (const auto& [end, want] : cases) {
        const std::vector<double> got = velto::top::TimeTicks(end);
        ASSERT_EQ(got.size(), want.size()) << end;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], want[i], 1e-9) << end;
    }
}

// Every chart has the percent axis, the last one the times below it, and
// the line and the axes share one scale: a task busy 100% at 30 s is drawn
// where the 100% line and the 30 s mark meet.
TEST(TopHtml, ChartsHavePercentAndTimeAxes) {
    velto::top::CpuChart chart;
    Refresh r = ManyTasks(2);
    r.elapsedS = 0;
    r.tasks[0].cpu = 0;
    ASSERT_TRUE(chart.Add(r));
    r.elapsedS = 30;
    r.tasks[0].cpu = 100;
    ASSERT_TRUE(chart.Add(r));
    const std::string html = chart.Html("run");
    std::vector<std::string> svgs;
    for (auto at = html.find("<svg"); at != std::string::npos; at = html.find("<svg", at + 1))
        svgs.push_back(html.substr(at, html.find("</svg>", at) - at));
    ASSERT_EQ(svgs.size(), 3u);
    for (std::size_t i = 0; i < svgs.size(); ++i) {
        for (const char* percent : {">0%<", ">50%<", ">100%<"})
            EXPECT_NE(svgs[i].find(percent), std::string::npos) << i << " lacks " << percent;
        EXPECT_EQ(svgs[i].find(">30 s<") != std::string::npos, i + 1 == svgs.size()) << i;
    }
    const std::regex label100(R"re(<text x="[^"]*" y="([0-9.]+)" class="percent">100%)re");
    const std::regex label30(R"re(<text x="([0-9.]+)" y="[^"]*" class="time">30 s)re");
    const std::regex line(R"re(points="[0-9.]+,[0-9.]+ ([0-9.]+),([0-9.]+) ")re");
    std::smatch top, end, drawn;
    ASSERT_TRUE(std::regex_search(svgs[0], top, label100));
    ASSERT_TRUE(std::regex_search(svgs[2], end, label30));
    ASSERT_TRUE(std::regex_search(svgs[0], drawn, line)) << svgs[0];
    EXPECT_DOUBLE_EQ(std::stod(drawn[1]), std::stod(end[1]));
    EXPECT_NEAR(std::stod(drawn[2]), std::stod(top[1]) - 4, 0.05);  // the label's baseline
}

}  // namespace
