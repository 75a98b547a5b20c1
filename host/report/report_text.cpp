// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>

#include "host/report/report_writers.h"
#include "host/task_table.h"
#include "host/text_escape.h"

namespace velto::report {
namespace {

// What comes from the dump (names in RAM, DWARF names, assertion texts)
// goes into the text through this, once: no byte of it can break a line
// or start a terminal sequence. Table cells are made safe by FormatTable.
std::string Safe(std::string_view text) {
    return TerminalSafe(text);
}

// Raw, for a table cell; Safe(TaskName(...)) elsewhere.
std::string TaskName(const TaskView& task) {
    // The id stands in for a missing name, so that the task can still be matched with the Id
    // column.
    return task.name.value_or(fmt::format("0x{:08X}", task.id));
}

// Draws the use as 30 characters between brackets, with the figures after it. The result is one
// table cell.
std::string Bar(const StackJudgement& stack) {
    constexpr size_t kWidth = 30;
    if (!stack.percent) {
        // As wide as the bar with its two brackets, so "unknown" starts where the percentage
        // would.
        return std::string(kWidth + 2, ' ') + " unknown";
    }
    // Rounds to the nearest character: 50 percent gives 15, 2 percent gives 1 and 1 percent gives
    // 0. The limit is needed because a use above 100 percent would make kWidth - filled wrap
    // around to a huge length.
    const size_t filled = std::min<size_t>(kWidth, (*stack.percent * kWidth + 50) / 100);
    return fmt::format("[{}{}] {:3}%  {} of {} bytes", std::string(filled, '#'),
                       std::string(kWidth - filled, '.'), *stack.percent, stack.used.value_or(0),
                       stack.size.value_or(0));
}

}  // namespace

// Gives one line without a line break. The names in it have already gone through Safe, so callers
// append the result as it is.
std::string FrameText(const fault::Frame& frame) {
    // The pc of such a frame is an EXC_RETURN value, so it is not printed.
    if (frame.exception) {
        return "<exception entry>";
    }
    std::string text = fmt::format("0x{:08X} {}", frame.pc, Safe(frame.function.value_or("??")));
    if (frame.file) {
        text += " at " + Safe(*frame.file);
        if (frame.line) {
            text += fmt::format(":{}", *frame.line);
        }
    }
    if (frame.inlined) {
        text += " (inlined)";
    }
    return text;
}

// Each line ends with a line break and those after the first are indented, so ReportText can go on
// adding lines to the same block.
std::string FaultText(const FaultReport& f) {
    const fault::DecodedFault& d = f.decoded;
    std::string out = "Fault: " + Safe(d.summary) + "\n";
    for (const std::string& reason : d.reasons) {
        out += "  " + Safe(reason) + "\n";
    }
    if (d.address) {
        out += fmt::format("  address: 0x{:08X} ({})\n", *d.address, d.addressRegister);
    }
    if (f.pc) {
        // A frame made up from the fault's fields, so that this place reads just like a line of
        // the backtrace.
        fault::Frame at;
        at.pc = *f.pc;
        at.function = f.function;
        at.file = f.file;
        at.line = f.line;
        out += "  at: " + FrameText(at) + "\n";
    }
    if (f.assertion || f.assertionFile) {
        out += fmt::format("  assertion: {}", Safe(f.assertion.value_or("(message unknown)")));
        // An unknown line is shown as "?" here, so the file is still followed by a colon.
        if (f.assertionFile) {
            out += fmt::format(" at {}:{}", Safe(*f.assertionFile),
                               f.assertionLine ? fmt::format("{}", *f.assertionLine) : "?");
        }
        out += "\n";
    }
    // The name is preferred and the id is the fallback; with neither there is no line.
    if (f.task) {
        out += fmt::format("  task: {} ({})\n", Safe(*f.task), Safe(f.taskState));
    } else if (f.taskId) {
        out += fmt::format("  task: 0x{:08X} ({})\n", *f.taskId, Safe(f.taskState));
    }
    if (!d.mode.empty()) {
        out += "  mode: " + Safe(d.mode) + "\n";
    }
    return out;
}

// Appends the sections to one string in reading order. Tables are collected as rows first, because
// the column widths depend on the whole table, and FormatTable then turns them into text.
std::string ReportText(const CrashReport& report) {
    const FaultReport& f = report.fault;
    // Doubts about the dump (another build, a table that does not fit the
    // program) come first: what follows may be wrong.
    std::string out;
    for (const std::string& warning : report.warnings) {
        out += "warning: " + Safe(warning) + "\n";
    }
    // Only warnings can be in the text at this point, so the blank line appears only after them.
    // The test has to stay ahead of FaultText.
    if (!out.empty()) {
        out += "\n";
    }
    out += FaultText(f);
    // This line and the next two belong to the fault block, hence the same indent of two.
    if (report.buildId) {
        out += "  build: " + Safe(*report.buildId) +
               (report.buildIdIsHash ? " (a hash of the program's image: it has no GNU build ID)"
                                     : "") +
               "\n";
    }
    if (report.device.resets) {
        out += "  resets: " + fault::ResetText(*report.device.resets) + "\n";
    }
    if (const std::string device = fault::DeviceText(report.device); !device.empty()) {
        out += "  device: " + device + "\n";
    }

    out += "\nStacks\n";
    std::vector<std::vector<std::string>> verdicts;
    for (const TaskReport& t : report.tasks) {
        // Cells go in raw, as FormatTable makes them safe; the two leading spaces are the
        // section's indent.
        verdicts.push_back({"  " + TaskName(t.task),
                            (t.stack.verdict ? std::string(VerdictName(*t.stack.verdict))
                                             : std::string("unknown")),
                            t.stack.evidence});
    }
    out += FormatTable(verdicts);

    out += "\nTasks\n";
    std::vector<std::vector<std::string>> rows = {
        {"   ", "Id", "Name", "Status", "Priority", "Stack pointer"}};
    for (const TaskReport& t : report.tasks) {
        // "!" marks the faulted task and wins over "*" for the running one. The markers are
        // equally wide, with the indent included.
        rows.push_back({t.faulted ? "  !" : (t.task.current ? "  *" : "   "),
                        fmt::format("0x{:08X}", t.task.id), TaskName(t.task), t.task.status,
                        t.task.priorityText,
                        t.stack.pointer ? fmt::format("0x{:08X}", *t.stack.pointer) : "?"});
    }
    out += FormatTable(rows);

    out += "\nStack use\n";
    std::vector<std::vector<std::string>> bars;
    for (const TaskReport& t : report.tasks) {
        bars.push_back({"  " + TaskName(t.task), Bar(t.stack)});
    }
    out += FormatTable(bars);

    out += "\nBacktraces\n";
    for (const TaskReport& t : report.tasks) {
        // This line does not go through a table, so the name needs Safe here.
        out += "  " + Safe(TaskName(t.task)) + (t.faulted ? " (faulted)" : "") + "\n";
        size_t n = 0;
        for (const fault::Frame& frame : t.backtrace) {
            // The number is padded to two places, so frames 0 to 99 line up; the count starts
            // again for each task.
            out += fmt::format("    #{:<2} {}\n", n++, FrameText(frame));
        }
        if (!t.backtraceNote.empty()) {
            out += "    (" + Safe(t.backtraceNote) + ")\n";
        }
    }
    if (!f.handler.empty()) {
        out += "  fault handler, at the dump\n";
        size_t n = 0;
        for (const fault::Frame& frame : f.handler) {
            out += fmt::format("    #{:<2} {}\n", n++, FrameText(frame));
        }
    }

    out += "\nRegisters\n";
    for (const TaskReport& t : report.tasks) {
        out += "  " + Safe(TaskName(t.task)) + "\n";
        std::string line;
        size_t column = 0;
        for (const SavedRegister& reg : t.registers) {
            // Each register takes 22 columns: an indent of 4, the name in 6 and the value in 12.
            line += fmt::format("    {:<6}{:<12}", Safe(reg.name),
                                reg.value ? fmt::format("0x{:08X}", *reg.value) : "-");
            // Four registers make a line: 17 give four full lines here, and the one left over is
            // written after the loop.
            if (++column % 4 == 0) {
                // Cuts the padding of the last value, so that no line ends in spaces.
                out += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
                line.clear();
            }
        }
        if (!line.empty()) {
            out += line.substr(0, line.find_last_not_of(' ') + 1) + "\n";
        }
        // Without this a task with no registers would show a bare name.
        if (t.registers.empty()) {
            out += "    none known\n";
        }
    }

    // The section is left out without a trace; the counts tell how much of the held trace is
    // shown.
    if (report.trace) {
        const trace::Tail& tail = *report.trace;
        out += fmt::format(
            "\nWhat ran last (the trace's newest {} of {}, in µs before the "
            "last)\n",
            tail.events.size(), tail.held);
        for (const trace::TailEvent& t : tail.events) {
            out += fmt::format("  {:>12.1f}  {:<10} {}\n", t.us, t.kind, t.subject);
        }
    }

    out += "\nWhat the dump lacks\n";
    for (const std::string& lack : report.lacks) {
        out += "  - " + Safe(lack) + "\n";
    }
    // An empty list is spelled out, so that the heading is not left with nothing under it.
    if (report.lacks.empty()) {
        out += "  nothing that the report needs\n";
    }
    return out;
}

}  // namespace velto::report
