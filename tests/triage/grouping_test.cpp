// SPDX-License-Identifier: Apache-2.0
// The one grouping: lines written and read back, aggregates that do not
// depend on the lines' order, and lines that are refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "host/triage/grouping.h"
#include "host/triage/signature.h"

namespace {

using velto::triage::DumpLine;

// Builds a line that ParseLine accepts: the group must be the one GroupOf gives for the signature.
// The fault and backtrace are the same in all lines, so groups differ only by the arguments.
DumpLine Line(const std::string& dump, const std::string& signature, const std::string& build,
              const std::string& time) {
    DumpLine line;
    line.dump = dump;
    line.signature = signature;
    line.group = velto::triage::GroupOf(signature);
    line.buildId = build;
    line.time = time;
    line.fault = {{"summary", "data abort"}, {"task", "Main"}};
    line.backtrace = nlohmann::ordered_json::array({{{"pc", 16}, {"function", "leaf"}}});
    return line;
}

// Signature A comes three times, from two builds, and its earliest dump is neither the first
// listed nor from the commoner build. B comes once, and d4 has an error in place of a signature.
std::vector<DumpLine> Lines() {
    return {Line("d1", "A", "b1", "2026-01-02T00:00:00Z"),
            Line("d2", "B", "b1", "2026-01-01T00:00:00Z"),
            Line("d3", "A", "b2", "2026-01-01T00:00:00Z"),
            velto::triage::ErrorLine("d4", "not an ELF file"),
            Line("d5", "A", "b1", "2026-01-03T00:00:00Z")};
}

TEST(TriageGrouping, SameGroupsInAnyOrderThroughText) {
    auto lines = Lines();
    std::string first;
    // next_permutation reaches every order only when it starts from the sorted one. The five
    // distinct dump names give 120 orders.
    std::sort(lines.begin(), lines.end(),
              [](const DumpLine& a, const DumpLine& b) { return a.dump < b.dump; });
    do {
        velto::triage::Grouping grouping;
        for (const DumpLine& line : lines) {
            // Every line goes through its text, as the workers' lines do.
            auto parsed = velto::triage::ParseLine(velto::triage::LineText(line));
            // The result has two levels: the outer one is empty for a refused line, the inner one
            // for a line that is passed over. Both must hold before the line is used.
            ASSERT_TRUE(parsed && *parsed) << velto::triage::LineText(line);
            grouping.Add(**parsed);
        }
        const std::string json = velto::triage::GroupsJson(grouping).dump();
        // The first order's text is the reference that every later order has to match exactly.
        if (first.empty()) {
            first = json;
        }
        EXPECT_EQ(json, first);
    } while (std::next_permutation(
        lines.begin(), lines.end(),
        [](const DumpLine& a, const DumpLine& b) { return a.dump < b.dump; }));

    const auto groups = nlohmann::json::parse(first);
    // The dump that failed counts among the five as well as under errors, but joins no group: 3 of
    // A, 1 of B and 1 error.
    EXPECT_EQ(groups["dumps"], 5);
    EXPECT_EQ(groups["errors"], 1);
    const auto& a = groups["groups"][0];  // largest first
    EXPECT_EQ(a["signature"], "A");
    EXPECT_EQ(a["count"], 3);
    // JSON arrays compare in order, so this also fixes the build with more dumps as the first.
    EXPECT_EQ(a["builds"], nlohmann::json::parse(
                               R"([{"build_id":"b1","count":2},{"build_id":"b2","count":1}])"));
    EXPECT_EQ(a["first"], "2026-01-01T00:00:00Z");
    EXPECT_EQ(a["last"], "2026-01-03T00:00:00Z");
    EXPECT_EQ(a["example"]["dump"], "d3");  // the earliest
    EXPECT_EQ(groups["groups"][1]["count"], 1);
}

// The capture's note names the device and the time of the crash: a line
// takes that time in place of the file's, and a group counts the devices
// its dumps came from, through the lines' text as a worker's.
TEST(TriageGrouping, DevicesAndTheNotesTime) {
    velto::report::CrashReport noted;
    noted.device.deviceId = "aa01";
    noted.device.time = "2026-05-01T10:00:00Z";
    const DumpLine fromNote = velto::triage::LineOf("n", "2027-01-04T17:00:00Z", noted);
    EXPECT_EQ(fromNote.time, "2026-05-01T10:00:00Z");
    EXPECT_EQ(fromNote.device, "aa01");
    const DumpLine fromFile =
        velto::triage::LineOf("f", "2027-01-04T17:00:00Z", velto::report::CrashReport{});
    EXPECT_EQ(fromFile.time, "2027-01-04T17:00:00Z");
    EXPECT_FALSE(fromFile.device);

    velto::triage::Grouping grouping;
    for (auto [dump, signature, device] :
         {std::tuple{"d1", "A", "aa01"}, {"d2", "A", "aa01"}, {"d3", "A", "bb02"},
          {"d4", "A", ""}, {"d5", "B", ""}}) {
        DumpLine line = Line(dump, signature, "b1", "2026-01-01T00:00:00Z");
        if (*device) {
            line.device = device;
        }
        auto parsed = velto::triage::ParseLine(velto::triage::LineText(line));
        ASSERT_TRUE(parsed && *parsed);
        grouping.Add(**parsed);
    }
    const auto groups = velto::triage::GroupsJson(grouping);
    EXPECT_EQ(groups["groups"][0]["devices"], 2);
    EXPECT_EQ(groups["groups"][1]["devices"], 0);
    EXPECT_NE(velto::triage::GroupsText(grouping).find("devices: 2 devices"), std::string::npos);
    // A line of an earlier velto, without "device", is read.
    auto old = nlohmann::json::parse(velto::triage::LineText(Line("d6", "A", "b1", "t")));
    old.erase("device");
    EXPECT_TRUE(velto::triage::ParseLine(old.dump()).ok());
}

TEST(TriageGrouping, RefusedLines) {
    const DumpLine good = Line("d1", "A", "b1", "t");
    const std::string text = velto::triage::LineText(good);
    for (const std::string& bad :
         {std::string("not json"), std::string("[1]"), std::string(R"({"dump":"x"})"),
          [&] {
              // Starting from a valid line leaves the changed field as the only reason to refuse
              // it.
              auto json = nlohmann::ordered_json::parse(text);
              json["version"] = 2;
              return json.dump();
          }(),
          [&] {
              auto json = nlohmann::ordered_json::parse(text);
              // The group still belongs to "A". A line whose two fields disagree would otherwise
              // put a dump in the wrong group.
              json["signature"] = "B";  // no longer its group's
              return json.dump();
          }()}) {
        EXPECT_FALSE(velto::triage::ParseLine(bad)) << bad;
    }
    // The groups line of an earlier run is passed over, not refused.
    auto groups = velto::triage::ParseLine(R"({"version":1,"groups":[]})");
    // Outer present, inner empty: understood, but with no dump to add.
    ASSERT_TRUE(groups);
    EXPECT_FALSE(*groups);
    // A dump name that is not UTF-8 comes back byte for byte.
    auto odd = Line(std::string("d\xff", 2), "A", "b1", "t");
    auto back = velto::triage::ParseLine(velto::triage::LineText(odd));
    ASSERT_TRUE(back && *back);
    // The name is what leads back to the dump, so a replacement character in place of 0xFF would
    // not do.
    EXPECT_EQ((*back)->dump, odd.dump);
}

// A failed assertion raised through the kernel's error handler, in a task
// whose name holds an escape byte: the writers show the message once,
// escape each text once for their medium and name the application's
// function, not the kernel's.
TEST(TriageGrouping, WritersEscapeOnceAndNameTheApplicationsFunction) {
    velto::report::CrashReport report;
    auto& fault = report.fault;
    fault.decoded.present = true;
    fault.decoded.kind = "Assertion";
    fault.decoded.summary = "assertion failed";
    fault.decoded.reasons = {"assertion failed"};
    fault.assertion = "count < limit";
    fault.function = "OS_Error";
    fault.file = "kernel/os_error.c";
    fault.task = "T\x1b";
    velto::report::TaskReport task;
    task.task.current = true;
    task.task.name = *fault.task;
    const auto frame = [](const char* function, const char* file, uint32_t line) {
        velto::fault::Frame f;
        f.function = function;
        f.file = file;
        f.line = line;
        return f;
    };
    task.backtrace = {frame("OS_Error", "kernel/os_error.c", 10),
                      frame("check_limit", "app/main.c", 42), frame("main", "app/main.c", 60)};
    report.tasks.push_back(task);

    velto::triage::Grouping grouping;
    grouping.Add(velto::triage::LineOf("d<1>", "t", report));
    const std::string text = velto::triage::GroupsText(grouping);
    EXPECT_NE(text.find("1 x Assertion: assertion failed, \"count \\x3c limit\" | T\\x1b | "
                        "check_limit < main"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  assertion failed: \"count < limit\" at check_limit (app/main.c:42) "
                        "in task T\\x1b\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\\\\"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;

    const std::string html = velto::triage::GroupsHtml(grouping);
    EXPECT_NE(html.find("<code class=\"signature\">Assertion: assertion failed, &quot;count "
                        "\\x3c limit&quot; | T\\x1b | check_limit &lt; main</code>"),
              std::string::npos)
        << html;
    EXPECT_NE(html.find("&times; assertion failed: &quot;count &lt; limit&quot; at check_limit "
                        "(app/main.c:42) in task T\\x1b</h2>"),
              std::string::npos)
        << html;
    EXPECT_EQ(html.find("\\\\"), std::string::npos) << html;
}

}  // namespace
