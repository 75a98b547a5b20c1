// SPDX-License-Identifier: Apache-2.0
// velto gdbserver: a GDB server that stands between gdb and another GDB
// server (QEMU, OpenOCD, pyOCD, a probe's server) and shows the kernel's
// tasks to gdb as threads.
#include <csignal>
#include <string>

#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "cli/usage.h"
#include "host/gdb/socket.h"
#include "host/gdb/stream.h"
#include "host/memory.h"
#include "host/proxy/input_upstream.h"
#include "host/proxy/proxy.h"

namespace velto::cli {
namespace {

struct GdbserverOptions {
    std::string elf;
    std::string upstream;
    std::string listen = "127.0.0.1:3333";
    std::string plugin;
    int timeoutMs = 10000;
    bool trace = false;
    bool stackUse = false;
    std::optional<double> linkLatencyMs;
    std::optional<double> linkBandwidth;
    bool noTrustReadOnly = false;
    bool keepHalted = false;
    DumpOptions dump;  // --mem, --core, --regs: serve a crash dump
    bool stdio = false;
};

bool IsLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" ||
           host.rfind("127.", 0) == 0;
}

int Run(const GdbserverOptions& o) {
    // Standard input and output are taken before anything else opens a
    // file: when one is closed, the next file opened would take its place.
    std::optional<gdb::Stream> stdio;
    if (o.stdio) {
        auto stream = gdb::Stream::StandardIo();
        if (!stream)
            return Fail("--stdio: " + stream.error().message);
        stdio = std::move(*stream);
    }
    proxy::ProxyOptions options;
    const bool dump = !o.dump.empty();
    if (dump == !o.upstream.empty()) {
        return FailUsage(
            dump ? "give either --upstream or a dump (--mem, --core), not both"
                 : "give --upstream HOST:PORT, or a dump with --mem ADDR=FILE or --core FILE",
            "gdbserver");
    }
    if (!o.dump.regs.empty() && !dump)
        return FailUsage("--regs goes with a dump (--mem, --core): a live target has its own",
                         "gdbserver");
    gdb::Endpoint upstream;
    if (!dump) {
        auto parsed = gdb::ParseEndpoint(o.upstream);
        if (!parsed)
            return Fail("--upstream: " + parsed.error().message);
        upstream = *parsed;
        options.upstream = proxy::ServerAt(upstream);
    }
    // HOST:PORT, :PORT or a bare PORT (on the loopback interface); port 0
    // picks a free port, which the start-up line names.
    auto listen = gdb::ParseEndpoint(o.listen, {.bareHost = true, .anyPort = true});
    if (!listen)
        return Fail("--listen: " + listen.error().message);
    options.listenHost = listen->host;
    options.listenPort = listen->port;
    options.client.replyTimeout = gdb::Millis(o.timeoutMs);
    options.trace = o.trace;
    options.keepHalted = o.keepHalted;
    if (o.linkLatencyMs)
        options.linkLatency = *o.linkLatencyMs / 1000;
    options.linkBandwidth = o.linkBandwidth;

    input::InputSpec spec = SpecOf(o.elf, o.dump, o.plugin);
    // A program without the kernel, or a dump without its task list, is
    // served too: gdb sees the CPU alone.
    spec.kernel = false;
    spec.debugInfo = false;
    spec.target = dump;
    auto opened = input::Open(spec, Say);
    if (!opened)
        return Fail(opened.error().message);
    const std::string upstreamText = upstream.host + ":" + std::to_string(upstream.port);
    const std::string source = dump ? "a crash dump" : "upstream " + upstreamText;
    auto factory = proxy::ServeInput(
        std::make_shared<input::Input>(std::move(*opened)),
        {!o.noTrustReadOnly, o.stackUse, "the target behind --upstream " + upstreamText}, Say,
        options);
    if (!factory)
        return Fail(factory.error().message);

    std::signal(SIGPIPE, SIG_IGN);
    if (stdio) {
        StopOnSignals({SIGTERM});
        // gdb owns the terminal: its Ctrl-C comes through the protocol.
        std::signal(SIGINT, SIG_IGN);
        Say("serving gdb on standard input and output, " + source);
        proxy::ServeConnection(std::move(*stdio), options, *factory, Say, stopRequested);
        return 0;
    }

    // From here a signal ends serving, also one that comes while the server
    // is still starting: the server stops at its next look at the flag.
    StopOnSignals({SIGINT, SIGTERM});
    auto server = proxy::Proxy::Listen(options, std::move(*factory), Say);
    if (!server)
        return Fail(server.error().message);
    if (!IsLoopback(options.listenHost)) {
        Say("warning: listening on " + options.listenHost +
            ": every host that reaches this address can read and write the target");
    }
    Say("listening on " + options.listenHost + ":" + std::to_string(server->port()) + ", " +
        source);
    // Said now rather than only when gdb comes; the proxy listens anyway
    // (the server may be started later) and checks again for each gdb.
    if (!dump) {
        if (auto probe =
                gdb::Socket::Connect(upstream.host, upstream.port, options.client.connectTimeout);
            !probe) {
            Say("warning: the GDB server at " + upstreamText + " cannot be reached (" +
                probe.error().message + "); gdb will be told so until it can");
        }
    }

    server->Serve(stopRequested);
    Say("stopped");
    return 0;
}

}  // namespace

Command AddGdbserverCommand(CLI::App& velto) {
    auto options = std::make_shared<GdbserverOptions>();
    CLI::App* app = velto.add_subcommand(
        "gdbserver", "Serve gdb through another GDB server, with the kernel's tasks as threads");
    AddElfOption(*app, options->elf)->required();
    app->add_option("--upstream", options->upstream,
                    "The GDB server of the target (QEMU, OpenOCD, pyOCD, ...); :PORT for 127.0.0.1")
        ->type_name("HOST:PORT")
        ->check(EndpointCheck());
    AddDumpOptions(*app, options->dump, true);
    CLI::Option* stdio =
        app->add_flag("--stdio", options->stdio,
                      "Speak to gdb on standard input and output (target remote | velto gdbserver "
                      "--stdio ...) in place of listening");
    app->add_option("--listen", options->listen,
                    "Where gdb connects, HOST:PORT, :PORT or PORT (port 0 picks a free one)")
        ->type_name("HOST:PORT")
        ->check(EndpointCheck({.bareHost = true, .anyPort = true}))
        ->capture_default_str()
        ->excludes(stdio);
    AddPluginOption(*app, options->plugin);
    app->add_option(
           "--upstream-timeout", options->timeoutMs,
           "Milliseconds the upstream server may stay silent while it owes a reply (a reply whose "
           "bytes keep coming is waited for up to a minute)")
        ->type_name("MS")
        ->check(NumberIn(100, 600000, "ms"))
        ->capture_default_str();
    app->add_flag("--trace", options->trace,
                  "Log every packet between gdb and the proxy (the kernel's trace: velto trace)");
    app->add_option("--link-latency", options->linkLatencyMs,
                    "The link's time per round trip to the upstream server, in milliseconds "
                    "(default: measured)")
        ->type_name("MS")
        ->check(NumberIn(0, 10000, "ms"));
    app->add_option("--link-bandwidth", options->linkBandwidth,
                    "The link's bytes per second to and from the upstream server (default: "
                    "measured)")
        ->type_name("BYTES_PER_S")
        ->check(NumberIn(100, 1e10, "bytes per second"));
    app->add_flag("--keep-halted", options->keepHalted,
                  "On Ctrl-C (or SIGTERM) with gdb attached, leave the target halted; without it "
                  "the target is resumed, as gdb's detach would");
    app->add_flag("--no-trust-readonly", options->noTrustReadOnly,
                  "Read code and constants from the target even when they match the program "
                  "(for a target flashed with another build, or flash that changes)");
    app->add_flag("--stack-use", options->stackUse,
                  "Show each task's stack use in its thread text (reads whole stacks at every stop "
                  "where gdb lists threads)");
    return {app, [options] { return Run(*options); }};
}

}  // namespace velto::cli
