// SPDX-License-Identifier: Apache-2.0
// velto top: the kernel's tasks while the target runs, refreshed every
// interval, as a full-screen view, plain-text frames or JSON lines; a
// recording of them replayed, or drawn as an HTML chart.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>

#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "cli/top_output.h"
#include "cli/usage.h"
#include "host/file_error.h"
#include "host/input/input.h"
#include "host/text_lines.h"
#include "host/top/cpu_chart.h"
#include "host/top/refresh_json.h"
#include "host/top/watch.h"

namespace velto::cli {
namespace {

using Clock = std::chrono::steady_clock;

// A recording's lines are refreshes of at most this many bytes.
constexpr std::size_t kMaxLine = 16u << 20;

// What the command line gave. An empty string means the option was not given, and tests for that
// choose between Replay and Live. The two share json and count; elf, gdb, interval and record
// serve Live, while replay and html serve Replay.
struct TopOptions {
    std::string elf;
    std::string gdb;
    double interval = 1.0;
    bool json = false;
    int count = 0;  // 0: until stopped
    std::string record;
    std::string replay;
    std::string html;
};

// JSON wins over the rest. The full screen needs a terminal at both ends, output and input, so
// velto top piped into another program, or with its input redirected, falls back to text frames.
OutputKind ChooseOutput(const TopOptions& o) {
    if (o.json) {
        return OutputKind::kJson;
    }
    return isatty(STDOUT_FILENO) && isatty(STDIN_FILENO) ? OutputKind::kScreen : OutputKind::kText;
}

Clock::duration Seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// Reads the recording line by line and sends each refresh either to an output or, with --html, to
// the chart. In the full-screen view it then pauses for the recorded interval, held to 5 seconds,
// so a refresh recorded at 60 seconds is followed by a pause of 5.
int Replay(const TopOptions& o) {
    errno = 0;
    std::ifstream in(o.replay, std::ios::binary);
    if (!in) {
        return Fail(FileError("open the recording", o.replay, errno));
    }
    top::CpuChart chart;
    std::unique_ptr<TopOutput> output;
    // Left null for a chart; the loop and the ending below take a null output to mean that mode.
    if (o.html.empty()) {
        output = MakeOutput(ChooseOutput(o));
        if (!output) {
            return Fail("cannot set up the terminal (TERM=" +
                        std::string(getenv("TERM") ? getenv("TERM") : "") + ")");
        }
    }
    // A message said after the full-screen view has given the terminal back.
    auto fail = [&output](const std::string& message) {
        output.reset();
        return Fail(message);
    };
    std::string line;
    int shown = 0;
    for (std::size_t number = 1;; ++number) {
        const std::string at = o.replay + " line " + std::to_string(number) + ": ";
        auto more = ReadBoundedLine(in, line, kMaxLine);
        // With no line to parse, at the end or after a read error, an empty refresh stands in, so
        // that refresh is an error only when a line was read and did not parse.
        auto refresh =
            more && *more ? top::ParseRefreshLine(line) : Result<top::Refresh>(top::Refresh{});
        // Comes before the plain read and parse errors, so that a binary file given by mistake is
        // named as such.
        if ((!more || !refresh) && LooksBinary(line)) {
            return fail(at +
                        "not a refresh of velto top: binary data, where a recording holds JSON "
                        "lines (velto top --record FILE writes one)");
        }
        if (!more) {
            return fail(at + more.error().message);
        }
        if (!*more || stopRequested) {
            break;
        }
        if (!refresh) {
            return fail(at + refresh.error().message);
        }
        if (!output) {
            if (auto st = chart.Add(*refresh); !st) {
                return fail(o.replay + ": " + st.error().message);
            }
            continue;
        }
        if (!output->Show(*refresh)) {
            return 0;
        }
        // shown is counted only when a limit is set. With --count 3 the third refresh ends the
        // replay here, without a further pause.
        if (o.count != 0 && ++shown >= o.count) {
            return 0;
        }
        // The recorded pace in the full-screen view, none elsewhere.
        if (ChooseOutput(o) == OutputKind::kScreen &&
            !output->Wait(Clock::now() + Seconds(std::min(refresh->intervalS, 5.0)))) {
            return 0;
        }
    }
    if (output) {
        if (ChooseOutput(o) == OutputKind::kScreen) {
            output->Note("end of recording");
            output->Wait(Clock::time_point::max());
        }
        return 0;
    }
    // A bad line returns earlier, so the chart file is written only after the loop has ended
    // without an error.
    if (auto written = WriteFile(o.html, chart.Html("velto top: " + o.replay)); !written) {
        return Fail(written.error().message);
    }
    return 0;
}

// Sets up endpoint, program, task layout, recording and watch before the output, so that errors in
// those are printed before a full-screen view takes the terminal. Then it loops over fetch,
// record, show and wait until a stop, the count or the end of the watch.
int Live(const TopOptions& o) {
    auto endpoint = gdb::ParseEndpoint(o.gdb);
    if (!endpoint) {
        return FailUsage("--gdb: " + endpoint.error().message, "top");
    }
    input::InputSpec spec;
    spec.program = o.elf;
    spec.kernel = false;  // the task layout below names what is missing
    auto program = input::OpenProgram(spec);
    if (!program) {
        return Fail(program.error().message);
    }
    auto layout = top::TaskLayout::Of(*program->symbols);
    if (!layout) {
        return Fail("'" + o.elf + "': " + layout.error().message);
    }
    top::WatchOptions options;
    // Names in the program's read-only sections are read once.
    options.sampler.constant = program->layout.readOnly;
    // A signal ends velto top within a second, whatever it waits for: a
    // connection (tried again at each refresh while the link is down), a
    // reply.
    options.client.connectTimeout = gdb::Millis(900);
    options.client.abandon = []() -> std::optional<std::string> {
        if (stopRequested)
            return std::string("velto top is ending");
        return std::nullopt;
    };
    std::ofstream record;
    if (!o.record.empty()) {
        errno = 0;
        record.open(o.record, std::ios::binary | std::ios::trunc);
        if (!record) {
            return Fail(FileError("write the recording", o.record, errno));
        }
    }
    auto watch = top::Watch::Open(std::move(*layout), *endpoint, options);
    if (!watch) {
        return Fail(watch.error().message);
    }
    std::unique_ptr<TopOutput> output = MakeOutput(ChooseOutput(o));
    if (!output) {
        return Fail("cannot set up the terminal (TERM=" +
                    std::string(getenv("TERM") ? getenv("TERM") : "") + ")");
    }
    const Clock::duration every = Seconds(o.interval);
    Clock::time_point next = Clock::now();
    int recordError = 0;  // the system's reason when the recording failed
    for (int shown = 0; !stopRequested;) {
        // The same value is recorded and shown, so a replay starts from what the viewer saw.
        const top::Refresh refresh = top::AsWritten((*watch)->Next());
        // A failed stream tests false, so after the first failed write recording stops while the
        // view goes on; the reason is kept, as later calls may change errno.
        if (record.is_open() && record) {
            errno = 0;
            record << top::RefreshLine(refresh) << std::flush;
            if (!record) {
                recordError = errno;
            }
        }
        if (!output->Show(refresh) || (*watch)->Ended()) {
            break;
        }
        if (o.count != 0 && ++shown >= o.count) {
            break;
        }
        // On the beat; a refresh that took longer skips what it missed.
        next += every;
        // Adding the interval to the previous beat keeps the pace: at 1 s, a refresh that takes
        // 0.3 s is followed by a wait of 0.7 s. If the refresh due at 10.0 s is done at 12.5 s,
        // 11.0 is past, so the next one comes at once and the one after is due at 13.5.
        if (next < Clock::now()) {
            next = Clock::now();
        }
        if (!output->Wait(next)) {
            break;
        }
    }
    output.reset();  // the terminal first, then the target is let go
    (*watch)->Close();
    // A failed recording is reported ahead of the watch's own end, and either makes the exit code
    // 1.
    if (record.is_open() && !record) {
        return Fail(FileError("write the recording", o.record, recordError));
    }
    if (const auto& ended = (*watch)->Ended()) {
        return Fail(*ended);
    }
    return 0;
}

}  // namespace

// Which options go together is checked in the closure, after parsing and before it calls Replay or
// Live.
Command AddTopCommand(CLI::App& velto) {
    auto o = std::make_shared<TopOptions>();
    CLI::App* app =
        velto.add_subcommand("top", "Watch the tasks while the target runs: CPU share, stacks");
    AddElfOption(*app, o->elf);
    app->add_option("--gdb", o->gdb, "The GDB server of the running target")
        ->type_name("HOST:PORT")
        ->check(EndpointCheck());
    app->add_option("--interval", o->interval, "Seconds between refreshes (default 1)")
        ->type_name("SECONDS")
        ->check(NumberIn(0.05, 3600, "seconds"));
    app->add_flag("--json", o->json, "One JSON object per refresh on a line of its own");
    app->add_option("--count", o->count, "Stop after N refreshes")
        ->type_name("N")
        ->check(NumberIn(1, 1e9, "refreshes"));
    app->add_option("--record", o->record, "Also write every refresh to FILE (JSON lines)")
        ->type_name("FILE");
    app->add_option("--replay", o->replay, "Show a recording in place of a target")
        ->type_name("FILE");
    app->add_option("--html", o->html,
                    "With --replay: write the recording as an HTML chart of CPU shares")
        ->type_name("OUT");
    return {app, [o]() {
                StopOnSignals();
                if (!o->replay.empty()) {
                    if (!o->elf.empty() || !o->gdb.empty() || !o->record.empty()) {
                        return FailUsage(
                            "--replay shows a recording: give no --elf, --gdb or "
                            "--record with it",
                            "top");
                    }
                    if (!o->html.empty() && (o->json || o->count != 0)) {
                        return FailUsage("--html writes a chart: give no --json or --count with it",
                                         "top");
                    }
                    return Replay(*o);
                }
                if (!o->html.empty()) {
                    return FailUsage("--html draws a recording: give it with --replay FILE", "top");
                }
                // Checked here rather than by the parser, because a replay needs neither.
                if (o->elf.empty() || o->gdb.empty()) {
                    return FailUsage("give --elf FILE and --gdb HOST:PORT, or --replay FILE",
                                     "top");
                }
                return Live(*o);
            }};
}

}  // namespace velto::cli
