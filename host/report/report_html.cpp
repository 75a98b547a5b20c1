// SPDX-License-Identifier: Apache-2.0
// The report as one HTML page that needs nothing else: its style inline,
// no script, no font, no image, no link out; a light and a dark scheme
// (prefers-color-scheme) and a print layout.
#include <fmt/format.h>

#include "host/report/report_writers.h"
#include "host/text_escape.h"

namespace velto::report {
namespace {

// Builds the crash report as one string of HTML, from the head and warnings down to the list of
// missing data. ReportHtml writes the sections in page order and calls FaultSection and Frames for
// finished fragments, which it appends as they are. Text from the report passes through Html once
// on its way in, while numbers are formatted directly. The class names in the markup have to match
// the selectors in this style sheet, or the colours and bars are lost without an error.
constexpr const char* kStyle = R"(
:root { color-scheme: light dark; --fg: #1b1f24; --bg: #ffffff; --muted: #57606a;
  --line: #d0d7de; --bad: #b3261e; --warn: #9a6700; --ok: #1a7f37; --bar: #0969da;
  --panel: #f6f8fa; }
@media (prefers-color-scheme: dark) {
  :root { --fg: #e6edf3; --bg: #0d1117; --muted: #9198a1; --line: #30363d;
    --bad: #ff7b72; --warn: #d29922; --ok: #3fb950; --bar: #4493f8; --panel: #161b22; } }
body { font-family: system-ui, sans-serif; color: var(--fg); background: var(--bg);
  margin: 2em auto; max-width: 60em; padding: 0 1em; line-height: 1.45; }
h1 { font-size: 1.5em; margin-bottom: 0.2em; } h2 { font-size: 1.15em; margin-top: 1.6em;
  border-bottom: 1px solid var(--line); padding-bottom: 0.2em; }
.meta, .note { color: var(--muted); font-size: 0.9em; }
.fault { border-left: 4px solid var(--bad); background: var(--panel); padding: 0.6em 1em; }
.fault.none { border-left-color: var(--ok); }
.summary { font-weight: 600; font-size: 1.1em; }
code, pre, td.mono { font-family: ui-monospace, monospace; font-size: 0.92em; }
table { border-collapse: collapse; margin: 0.4em 0; }
th, td { text-align: left; padding: 0.2em 0.8em 0.2em 0; border-bottom: 1px solid var(--line);
  vertical-align: top; }
.v-ok { color: var(--ok); } .v-bad { color: var(--bad); font-weight: 600; }
.v-unknown { color: var(--muted); }
.bar { width: 16em; height: 0.9em; border: 1px solid var(--line); display: inline-block;
  vertical-align: middle; background: var(--bg); }
.bar > span { display: block; height: 100%; background: var(--bar); }
.bar.high > span { background: var(--bad); }
.faulted { color: var(--bad); font-weight: 600; }
@media print { body { margin: 0; max-width: none; color: #000; background: #fff; }
  .fault { background: none; } h2 { break-after: avoid; } section.task { break-inside: avoid; }
  .bar { border-color: #000; } .bar > span { background: #555;
  -webkit-print-color-adjust: exact; print-color-adjust: exact; } }
)";

// Text for HTML: bytes that are no text (control bytes, invalid UTF-8)
// shown as \xHH, then the characters HTML gives meaning to escaped.
std::string Html(std::string_view text) {
    // Call it once for each text: a second pass would turn "&lt;" into "&amp;lt;" and show the
    // escape to the reader.
    return MarkupEscape(TerminalSafe(text));
}

// The result is already escaped and goes into the markup as it is. A task without a name is shown
// by its id, such as 0x20000400.
std::string TaskName(const TaskView& task) {
    return task.name ? Html(*task.name) : fmt::format("0x{:08X}", task.id);
}

// An unknown value becomes "?", so that it is not mistaken for address 0.
std::string Hex(std::optional<uint32_t> value) {
    return value ? fmt::format("0x{:08X}", *value) : "?";
}

// Code frames and exception entries share one count, so a frame, an exception and a frame are
// numbered 0, 1 and 2. An empty list still gives the header row.
std::string Frames(const std::vector<fault::Frame>& frames) {
    std::string out = "<table><tr><th>#</th><th>pc</th><th>function</th><th>source</th></tr>\n";
    size_t n = 0;
    for (const fault::Frame& f : frames) {
        // No pc is shown here: for such a frame it holds EXC_RETURN, which would look like a code
        // address.
        if (f.exception) {
            out += fmt::format(
                "<tr><td>{}</td><td colspan=\"3\" class=\"note\">exception "
                "entry</td></tr>\n",
                n++);
            continue;
        }
        std::string source = f.file ? Html(*f.file) : "";
        // A line number means nothing without its file, so it is added only when both are known.
        if (f.file && f.line) {
            source += fmt::format(":{}", *f.line);
        }
        out += fmt::format(
            "<tr><td>{}</td><td class=\"mono\">0x{:08X}</td><td class=\"mono\">{}{}</td>"
            "<td class=\"mono\">{}</td></tr>\n",
            n++, f.pc, Html(f.function.value_or("??")), f.inlined ? " (inlined)" : "", source);
    }
    return out + "</table>\n";
}

// Returns a whole section element. Whether a fault is present changes only the border's colour;
// the rows depend on which values are known, so a missing one leaves no empty row.
std::string FaultSection(const CrashReport& report) {
    const FaultReport& f = report.fault;
    const fault::DecodedFault& d = f.decoded;
    std::string out =
        fmt::format("<section class=\"fault{}\" id=\"fault\">\n", d.present ? "" : " none");
    out += "<div class=\"summary\">" + Html(d.summary) + "</div>\n<ul>\n";
    for (const std::string& reason : d.reasons) {
        out += "<li>" + Html(reason) + "</li>\n";
    }
    out += "</ul>\n<table>\n";
    // The register the address came from is named beside it, as the address alone does not tell
    // its source.
    if (d.address) {
        out += fmt::format("<tr><th>address</th><td class=\"mono\">0x{:08X} ({})</td></tr>\n",
                           *d.address, Html(d.addressRegister));
    }
    if (f.pc) {
        std::string where = fmt::format("0x{:08X} {}", *f.pc, Html(f.function.value_or("??")));
        if (f.file) {
            where += " at " + Html(*f.file) + (f.line ? fmt::format(":{}", *f.line) : "");
        }
        out += "<tr><th>where</th><td class=\"mono\">" + where + "</td></tr>\n";
    }
    // Either the message or the file is enough for the row. A known file with an unreadable
    // message still tells where the assertion is.
    if (f.assertion || f.assertionFile) {
        out += "<tr><th>assertion</th><td>" + Html(f.assertion.value_or("(message unknown)"));
        if (f.assertionFile) {
            out += " at " + Html(*f.assertionFile) +
                   (f.assertionLine ? fmt::format(":{}", *f.assertionLine) : "");
        }
        out += "</td></tr>\n";
    }
    // The id decides whether there is a row; the name, when known, only replaces the id in it.
    if (f.taskId) {
        out += "<tr><th>task</th><td>" +
               (f.task ? Html(*f.task) : fmt::format("0x{:08X}", *f.taskId)) + " (" +
               Html(f.taskState) + ")</td></tr>\n";
    }
    if (!d.mode.empty()) {
        out += "<tr><th>mode</th><td>" + Html(d.mode) + "</td></tr>\n";
    }
    out += "</table>\n";
    return out + "</section>\n";
}

}  // namespace

// Needs a finished report: it computes no verdicts and reads no memory, it only lays out what the
// report holds. Tasks keep the report's order in each section, so a reader can follow one task
// down the page.
std::string ReportHtml(const CrashReport& report) {
    // The style is joined with +, not passed through fmt::format, which would read its braces as
    // replacement fields.
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Crash report: " +
        Html(report.fault.decoded.summary) + "</title>\n<style>" + kStyle +
        "</style>\n</head>\n<body>\n<h1>Crash report</h1>\n<p class=\"meta\">" +
        Html(report.program) + " &middot; " + Html(report.source) +
        (report.buildId
             ? " &middot; build " + Html(*report.buildId) +
                   (report.buildIdIsHash ? " (a hash of its image: no GNU build ID)" : "")
             : "") +
        "</p>\n";
    // Doubts about the dump first: what follows may be wrong.
    for (const std::string& warning : report.warnings) {
        out += "<p class=\"v-bad warning\">warning: " + Html(warning) + "</p>\n";
    }
    // The reset record is optional, and without it the line is left out.
    if (report.device.resets) {
        out +=
            "<p class=\"meta\">resets: " + Html(fault::ResetText(*report.device.resets)) + "</p>\n";
    }
    // An empty text means there is nothing to tell about the device, and no empty paragraph is
    // written.
    if (const std::string device = fault::DeviceText(report.device); !device.empty()) {
        out += "<p class=\"meta\">" + Html(device) + "</p>\n";
    }
    out += "<h2>Fault</h2>\n" + FaultSection(report);

    out += "<h2>Stacks</h2>\n<table><tr><th>task</th><th>verdict</th><th>evidence</th></tr>\n";
    for (const TaskReport& t : report.tasks) {
        // The verdict's text also selects the colour in the next statement, so a change to the
        // word "ok" in VerdictName would turn good stacks red here.
        const std::string verdict =
            (t.stack.verdict ? std::string(VerdictName(*t.stack.verdict)) : std::string("unknown"));
        // The missing verdict is tested first; otherwise "unknown" would differ from "ok" and be
        // coloured as bad.
        const char* cls = !t.stack.verdict ? "v-unknown" : verdict == "ok" ? "v-ok" : "v-bad";
        out += fmt::format("<tr><td>{}</td><td class=\"{}\">{}</td><td>{}</td></tr>\n",
                           TaskName(t.task), cls, Html(verdict), Html(t.stack.evidence));
    }
    out += "</table>\n";

    out +=
        "<h2>Tasks</h2>\n<table><tr><th></th><th>id</th><th>name</th><th>status</th>"
        "<th>priority</th><th>stack pointer</th></tr>\n";
    for (const TaskReport& t : report.tasks) {
        // A task that is both faulted and current is marked "faulted": the fault matters more than
        // that it was running.
        out += fmt::format(
            "<tr><td class=\"faulted\">{}</td><td class=\"mono\">0x{:08X}</td><td>{}</td>"
            "<td>{}</td><td>{}</td><td class=\"mono\">{}</td></tr>\n",
            t.faulted ? "faulted" : (t.task.current ? "running" : ""), t.task.id, TaskName(t.task),
            Html(t.task.status), Html(t.task.priorityText), Hex(t.stack.pointer));
    }
    out += "</table>\n";

    out += "<h2>Stack use</h2>\n<table>\n";
    for (const TaskReport& t : report.tasks) {
        // The limit is for the bar's width only. A stack at 137 percent fills the bar and no more,
        // while the text beside it still says 137%. An unknown use gives an empty bar and the word
        // "unknown".
        const uint32_t percent = std::min<uint32_t>(t.stack.percent.value_or(0), 100);
        // The bar turns to the warning colour above 90: at 90 percent it is still normal, at 91 it
        // is "high".
        out += fmt::format(
            "<tr><td>{}</td><td><span class=\"bar{}\"><span style=\"width:{}%\"></span></span>"
            "</td><td>{}</td></tr>\n",
            TaskName(t.task), percent > 90 ? " high" : "", percent,
            t.stack.percent ? fmt::format("{}% &middot; {} of {} bytes", *t.stack.percent,
                                          t.stack.used.value_or(0), t.stack.size.value_or(0))
                            : std::string("unknown"));
    }
    out += "</table>\n";

    out += "<h2>Backtraces</h2>\n";
    for (const TaskReport& t : report.tasks) {
        out += "<section class=\"task\"><h3>" + TaskName(t.task) +
               (t.faulted ? " <span class=\"faulted\">(faulted)</span>" : "") + "</h3>\n";
        out += Frames(t.backtrace);
        // The note is separate from the frames, so a task with no frames can still have a remark
        // under its empty table.
        if (!t.backtraceNote.empty()) {
            out += "<p class=\"note\">" + Html(t.backtraceNote) + "</p>\n";
        }
        out += "</section>\n";
    }
    // The handler's frames belong to no task, so they get a section of their own. The list is
    // filled only when the dump was taken inside a fault handler.
    if (!report.fault.handler.empty()) {
        out += "<section class=\"task\"><h3>Fault handler, at the dump</h3>\n" +
               Frames(report.fault.handler) + "</section>\n";
    }

    out += "<h2>Registers</h2>\n";
    for (const TaskReport& t : report.tasks) {
        out += "<section class=\"task\"><h3>" + TaskName(t.task) + "</h3>\n<table>\n";
        // Four registers a row: 17 of them make four full rows and a fifth with one.
        for (size_t i = 0; i < t.registers.size(); i += 4) {
            out += "<tr>";
            // The bound stops at the end of the list, so the last row may be short instead of
            // reading past it.
            for (size_t j = i; j < std::min(i + 4, t.registers.size()); ++j) {
                out +=
                    fmt::format("<th>{}</th><td class=\"mono\">{}</td>", Html(t.registers[j].name),
                                t.registers[j].value ? Hex(t.registers[j].value) : "-");
            }
            out += "</tr>\n";
        }
        out += "</table>\n</section>\n";
    }

    // A report without a trace has no such section; a trace without events gives the heading and
    // an empty table.
    if (report.trace) {
        const trace::Tail& tail = *report.trace;
        out += fmt::format(
            "<h2>What ran last</h2>\n<p>The trace's newest {} of {} events, in µs before the "
            "last.</p>\n<table class=\"trace\">\n<tr><th>µs</th><th>event</th><th>what</th></tr>\n",
            tail.events.size(), tail.held);
        for (const trace::TailEvent& t : tail.events) {
            // Times are rounded to a tenth of a microsecond.
            out += fmt::format("<tr><td class=\"mono\">{:.1f}</td><td>{}</td><td>{}</td></tr>\n",
                               t.us, Html(t.kind), Html(t.subject));
        }
        out += "</table>\n";
    }

    out += "<h2>What the dump lacks</h2>\n<ul>\n";
    for (const std::string& lack : report.lacks) {
        out += "<li>" + Html(lack) + "</li>\n";
    }
    // Says so outright, so that an empty list is not taken for a section that failed.
    if (report.lacks.empty()) {
        out += "<li>nothing that the report needs</li>\n";
    }
    return out + "</ul>\n</body>\n</html>\n";
}

}  // namespace velto::report
