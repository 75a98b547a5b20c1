// SPDX-License-Identifier: Apache-2.0
// velto trace: what ran when, from the kernel's trace recorder: read while
// the target runs, from a dump, or from a .vtr file; written as raw events,
// the Trace Event Format, CTF or an HTML timeline, with the statistics of
// each task and interrupt.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "cli/commands.h"
#include "cli/input_options.h"
#include "cli/stop_signals.h"
#include "cli/usage.h"
#include "host/trace/run.h"

namespace velto::cli {
namespace {

// Turns the command line into one trace request, lets RunTrace do the reading and writing, and
// prints the statistics. The closure in AddTraceCommand arms the signal handling and rejects the
// live-only options without a target, then calls Run. Run fills the request and passes on the
// address of the stop flag, so that a signal can be seen while the trace is running. Numbers left
// at 0 mean the option was not given.
struct TraceOptions {
    std::string elf;
    std::string gdb;
    double duration = 0;
    double drainInterval = 0;
    DumpOptions dump;
    std::string in;
    std::vector<std::string> out;
    bool stats = false;
    bool json = false;
};

int Run(const TraceOptions& o) {
    trace::TraceRequest r;
    r.input = SpecOf(o.elf, o.dump, "");
    r.input.gdb = o.gdb;
    r.in = o.in;
    // --duration accepts nothing below 0.01, so 0 can only mean it was not given; the request then
    // keeps its own default.
    if (o.duration > 0) {
        r.durationS = o.duration;
    }
    if (o.drainInterval > 0) {
        r.drainIntervalS = o.drainInterval;
    }
    r.outputs = o.out;
    r.stop = &stopRequested;
    auto outcome = trace::RunTrace(r, Say);
    if (!outcome) {
        // An invalid argument is treated as a usage error, with exit code 2; other failures give
        // 1.
        if (outcome.error().code == Errc::kInvalidArgument) {
            return FailUsage(outcome.error().message, "trace");
        }
        return Fail(outcome.error().message);
    }
    // Warnings go to standard error, so they do not mix with the JSON on standard output.
    for (const std::string& note : outcome->notes) {
        Warn(note);
    }
    // Cleared so that the reason given below does not come from an earlier call.
    errno = 0;
    // --json sets the form of the statistics, not whether they appear: with --out and no --stats
    // nothing is printed here.
    if (o.stats || o.out.empty()) {
        const std::string text =
            o.json ? trace::StatsJson(outcome->summary) : trace::StatsText(outcome->summary);
        std::fwrite(text.data(), 1, text.size(), stdout);
    }
    if (std::fflush(stdout) != 0) {
        return Fail(std::string("cannot write the statistics: ") + std::strerror(errno));
    }
    return 0;
}

}  // namespace

Command AddTraceCommand(CLI::App& velto) {
    auto o = std::make_shared<TraceOptions>();
    CLI::App* app = velto.add_subcommand(
        "trace", "What ran when: the kernel's trace, live or from a dump, as files and figures");
    AddElfOption(*app, o->elf);
    app->add_option("--gdb", o->gdb, "Record from the GDB server of the running target")
        ->type_name("HOST:PORT")
        ->check(EndpointCheck());
    app->add_option("--duration", o->duration,
                    "With --gdb: stop after this many seconds (default: at Ctrl-C)")
        ->type_name("SECONDS")
        ->check(NumberIn(0.01, 1e6, "seconds"));
    app->add_option("--drain-interval", o->drainInterval,
                    "With --gdb: seconds between drains, fixed (default: follows the fill)")
        ->type_name("SECONDS")
        ->check(NumberIn(0.001, 3600, "seconds"));
    AddDumpOptions(*app, o->dump, false);
    app->add_option("--in", o->in, "Read a .vtr file written before")->type_name("FILE.vtr");
    app->add_option("--out", o->out,
                    "Write the trace to FILE, by its extension: .vtr (raw events), .json (Trace "
                    "Event Format), .ctf (a CTF 1.8 directory), .html (a timeline); repeatable")
        ->type_name("FILE");
    app->add_flag("--stats", o->stats,
                  "Print each task's and interrupt's figures (the default without --out)");
    app->add_flag("--json", o->json, "The statistics as one JSON object");
    return {app, [o]() {
                StopOnSignals();
                // 0 is the default and lies below both ranges, so a value above it means the
                // option was given.
                if ((o->duration > 0 || o->drainInterval > 0) && o->gdb.empty()) {
                    return FailUsage(
                        "--duration and --drain-interval are for a recording with --gdb", "trace");
                }
                return Run(*o);
            }};
}

}  // namespace velto::cli
