// SPDX-License-Identifier: Apache-2.0
// velto report: what went wrong on a target, from a crash dump or a target
// halted in a fault handler: the fault decoded, every task's stack,
// backtrace and registers, as text, JSON or one HTML page.
#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "cli/target_options.h"
#include "host/cpu_port.h"
#include "host/dump/cpu_registers.h"
#include "host/fault/fault_context.h"
#include "host/json_text.h"
#include "host/live/live_target.h"
#include "host/report/crash_report.h"
#include "host/report/report_writers.h"
#include "host/text_escape.h"

namespace velto::cli {
namespace {

// The command's own options beside the shared target ones. An empty string means the option was
// not given, which is how the checks in RunReport read it.
struct ReportOptions {
    TargetOptions target;
    std::string regs;
    std::string html;
};

// The CPU's registers of a live target, by the names the report reads.
Result<std::optional<dump::CpuRegisters>> LiveRegisters(live::LiveTarget& live, bool mProfile) {
    std::vector<std::string> names;
    // Only r0 to r12 are numbered; 13, 14 and 15 are asked for as sp, lr and pc below.
    for (int i = 0; i < 13; ++i) {
        names.push_back(fmt::format("r{}", i));
    }
    // The status register goes by xpsr on an M-profile core and by cpsr elsewhere. The order of
    // the names matters: the values come back by position and are matched to them by index.
    for (const char* name : {"sp", "lr", "pc", mProfile ? "xpsr" : "cpsr", "msp", "psp"}) {
        names.emplace_back(name);
    }
    auto values = live.CpuRegisters(names);
    if (!values) {
        return values.error();
    }
    dump::CpuRegisters registers;
    for (size_t i = 0; i < names.size(); ++i) {
        // A register the target gave no value for is left unset rather than stored as 0, so the
        // report does not take it for a real reading.
        if ((*values)[i]) {
            registers.Set(names[i], *(*values)[i]);
        }
    }
    return std::optional<dump::CpuRegisters>(std::move(registers));
}

// The CPU's registers of a dump: --regs, else the core's notes (which the
// opened target read).
Result<std::optional<dump::CpuRegisters>> DumpRegisters(const ReportOptions& options,
                                                        const OpenedTarget& opened) {
    // A register file given by hand wins over the registers in the core. Lines it could not use
    // are only warned about, and the rest still counts.
    if (!options.regs.empty()) {
        auto text = dump::ReadRegisterFile(options.regs);
        if (!text) {
            return text.error();
        }
        for (const std::string& warning : text->warnings) {
            Warn(fmt::format("--regs {} {}; left out", options.regs, warning));
        }
        return std::optional<dump::CpuRegisters>(std::move(text->registers));
    }
    // This may hold no registers at all, which is not an error: the report is then made without
    // them.
    return opened.cpu;
}

std::string SourceOf(const ReportOptions& options) {
    if (!options.target.gdb.empty()) {
        return "live target at " + options.target.gdb;
    }
    std::string source;
    if (!options.target.core.empty()) {
        source = "core " + options.target.core;
    }
    for (const std::string& mem : options.target.mem) {
        source += (source.empty() ? "memory " : ", ") + mem;
    }
    if (!options.regs.empty()) {
        source += ", registers " + options.regs;
    }
    return source;
}

// Checks the options, opens the target, gathers registers and the fault note into one DumpInput,
// has the plug-in driver analyse it, and writes the results. Both usage checks come before
// OpenTarget, so a wrong command line fails without connecting to or reading anything.
int RunReport(const ReportOptions& options) {
    const TargetOptions& t = options.target;
    if (t.gdb.empty() && t.core.empty() && t.mem.empty()) {
        return FailUsage(
            "give the dump (--core FILE, or --mem ADDR=FILE with --regs FILE) or a "
            "live target (--gdb HOST:PORT)",
            "report");
    }
    if (!options.regs.empty() && !t.gdb.empty()) {
        return FailUsage("--regs goes with a dump (--mem, --core): a live target has its own",
                         "report");
    }
    auto opened = OpenTarget(t);
    if (!opened) {
        return Fail(opened.error().message);
    }
    const bool mProfile = PortOf(opened->target->Symbols()).mProfile;

    // The target, programElf and core fields are plain pointers into opened, which keeps ownership
    // and so must outlive the analysis. The two ELF pointers are null where there is no such file.
    report::DumpInput input;
    input.target = opened->target.get();
    input.program = t.elf;
    input.source = SourceOf(options);
    input.programElf = opened->program ? &*opened->program : nullptr;
    input.core = opened->core ? &*opened->core : nullptr;
    // The opened target's real type decides where registers come from: a live one is asked
    // directly, and anything else uses the register file or the core's notes.
    if (auto* live = dynamic_cast<live::LiveTarget*>(opened->target.get())) {
        auto registers = LiveRegisters(*live, mProfile);
        if (!registers) {
            return Fail("cannot read the CPU's registers: " + registers.error().message);
        }
        input.cpu = std::move(*registers);
    } else {
        auto registers = DumpRegisters(options, *opened);
        if (!registers) {
            return Fail(registers.error().message);
        }
        input.cpu = std::move(*registers);
    }
    // Only a core can carry the fault note; for other inputs the context stays as DumpInput sets
    // it up.
    if (opened->core) {
        auto note = fault::ReadFaultNote(*opened->core);
        if (!note) {
            return Fail(note.error().message);
        }
        input.context = std::move(*note);
    }

    auto plugin = PluginDriver::LoadPlugin(PluginPath(t));
    if (!plugin) {
        return Fail(plugin.error().message);
    }
    PluginDriver driver(*plugin, *opened->target);
    auto analysed = report::Analyze(input, driver);
    if (!analysed) {
        return Fail(analysed.error().message);
    }
    // The page is written before the text or JSON, so a path that cannot be written fails before a
    // report reaches standard output. The stream is closed before it is tested because buffered
    // bytes may fail to reach the disk only then.
    if (!options.html.empty()) {
        std::ofstream out(options.html, std::ios::binary | std::ios::trunc);
        out << report::ReportHtml(*analysed);
        out.close();
        if (!out) {
            return Fail(fmt::format("cannot write '{}'", options.html));
        }
    }
    if (t.json) {
        std::cout << DumpDocument(report::ReportJson(*analysed));
    } else {
        // Names and strings from the dump can hold control characters, so the text form is escaped
        // before it reaches the terminal.
        std::cout << TerminalSafe(report::ReportText(*analysed), true);
    }
    std::cout.flush();
    return 0;
}

}  // namespace

// The options are shared with the callback, which runs after parsing, when this function's own
// variables are gone.
Command AddReportCommand(CLI::App& velto) {
    auto options = std::make_shared<ReportOptions>();
    CLI::App* app = velto.add_subcommand(
        "report", "Tell what went wrong: the fault, the task, every task's stack and backtrace");
    AddTargetOptions(*app, options->target);
    app->add_option("--regs", options->regs,
                    "The CPU's registers at the dump, as text (gdb's info registers, or NAME "
                    "VALUE lines); with --mem")
        ->type_name("FILE");
    app->add_option("--html", options->html, "Also write the report as one HTML page to FILE")
        ->type_name("FILE");
    return {app, [options]() { return RunReport(*options); }};
}

}  // namespace velto::cli
