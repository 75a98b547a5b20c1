// SPDX-License-Identifier: Apache-2.0
// velto report: what went wrong on a target, from a crash dump or a target
// halted in a fault handler: the fault decoded, every task's stack,
// backtrace and registers, as text, JSON or one HTML page.
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "host/file_error.h"
#include "host/json_text.h"
#include "host/report/crash_report.h"
#include "host/report/report_writers.h"
#include "host/text_escape.h"

namespace velto::cli {
namespace {

struct ReportOptions {
    TargetOptions target;
    std::string html;
    bool text = false;  // the text report as well as the page
};

int RunReport(const ReportOptions& options) {
    const TargetOptions& t = options.target;
    if (t.gdb.empty() && t.dump.empty()) {
        return FailUsage(
            "give the dump (--core FILE, or --mem ADDR=FILE with --regs FILE) or a "
            "live target (--gdb HOST:PORT)",
            "report");
    }
    if (!t.dump.regs.empty() && !t.gdb.empty()) {
        return FailUsage("--regs goes with a dump (--mem, --core): a live target has its own",
                         "report");
    }
    const input::InputSpec spec = SpecOf(t);
    auto input = input::Open(spec, Say);
    if (!input) {
        return Fail(input.error().message);
    }
    auto analysed = report::Analyze(*input);
    if (!analysed) {
        return Fail(analysed.error().message);
    }
    if (!options.html.empty()) {
        if (auto written = WriteFile(options.html, report::ReportHtml(*analysed)); !written) {
            return Fail(written.error().message);
        }
    }
    if (t.json) {
        std::cout << DumpDocument(report::ReportJson(*analysed));
    } else if (options.html.empty() || options.text) {
        std::cout << report::ReportText(*analysed);
    } else {
        // The page is the report asked for: one line says where it is.
        std::cout << TerminalSafe("wrote the report to '" + options.html + "'") << '\n';
    }
    std::cout.flush();
    return 0;
}

}  // namespace

Command AddReportCommand(CLI::App& velto) {
    auto options = std::make_shared<ReportOptions>();
    CLI::App* app = velto.add_subcommand(
        "report", "Tell what went wrong: the fault, the task, every task's stack and backtrace");
    AddTargetOptions(*app, options->target, true);
    CLI::Option* html =
        app->add_option("--html", options->html,
                        "Write the report as one HTML page to FILE (and print one line naming it)")
            ->type_name("FILE");
    app->add_flag("--text", options->text, "With --html, print the text report as well")
        ->needs(html);
    return {app, [options]() { return RunReport(*options); }};
}

}  // namespace velto::cli
