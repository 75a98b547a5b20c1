// velto gdbserver: a GDB server that stands between gdb and another GDB
// server (QEMU, OpenOCD, pyOCD, a probe's server) and shows the kernel's
// tasks to gdb as threads.
#include <csignal>
#include <cstdio>
#include <string>

#include <atomic>

#include "cli/commands.h"
#include "cli/usage.h"
#include "host/gdb/socket.h"
#include "host/proxy/plugin_provider.h"
#include "host/proxy/program_ranges.h"
#include "host/proxy/proxy.h"

namespace velto::cli {
namespace {

std::atomic<bool> stopRequested{false};

extern "C" void OnStopSignal(int) {
    stopRequested = true;
}

struct GdbserverOptions {
    std::string elf;
    std::string upstream;
    std::string listen = "127.0.0.1:3333";
    std::string plugin;
    int timeoutMs = 10000;
    bool trace = false;
};

bool IsLoopback(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "::1" ||
           host.rfind("127.", 0) == 0;
}

// The proxy's log: one line each, with the prefix of every velto message.
void LogLine(const std::string& line) {
    std::fputs(("velto: " + line + "\n").c_str(), stderr);
    std::fflush(stderr);
}

bool HasKernel(const SymbolSource& symbols) {
    return symbols.Global("OS_Global") || symbols.Global("OS_pTask");
}

int Run(const GdbserverOptions& o) {
    proxy::ProxyOptions options;
    auto upstream = gdb::ParseEndpoint(o.upstream);
    if (!upstream)
        return Fail("--upstream: " + upstream.error().message);
    options.upstream = *upstream;
    // HOST:PORT, :PORT or a bare PORT (on the loopback interface); port 0
    // picks a free port, which the start-up line names.
    auto listen = gdb::ParseEndpoint(o.listen, {.bareHost = true, .anyPort = true});
    if (!listen)
        return Fail("--listen: " + listen.error().message);
    options.listenHost = listen->host;
    options.listenPort = listen->port;
    options.client.replyTimeout = gdb::Millis(o.timeoutMs);
    options.trace = o.trace;

    std::optional<std::filesystem::path> pluginPath;
    if (!o.plugin.empty())
        pluginPath = o.plugin;
    auto kernel = proxy::PluginKernel::Open(o.elf, pluginPath);
    if (!kernel)
        return Fail(kernel.error().message);
    auto ranges = proxy::LoadableRanges((*kernel)->Elf());
    if (!ranges)
        return Fail(ranges.error().message);
    options.programRanges = std::move(*ranges);
    // A program without the kernel (a boot loader, a crash before the
    // kernel's start-up) is served as plain gdb would see it.
    proxy::ProviderFactory factory;
    if (HasKernel((*kernel)->Symbols())) {
        factory = proxy::PluginFactory(*kernel, LogLine);
    } else {
        LogLine("warning: '" + o.elf +
                "' has no Velto kernel (neither OS_Global nor OS_pTask): gdb sees one thread, "
                "the CPU");
    }

    auto server = proxy::Proxy::Listen(options, std::move(factory), LogLine);
    if (!server)
        return Fail(server.error().message);
    if (!IsLoopback(options.listenHost)) {
        LogLine("warning: listening on " + options.listenHost +
                ": every host that reaches this address can read and write the target");
    }
    const std::string upstreamText =
        options.upstream.host + ":" + std::to_string(options.upstream.port);
    LogLine("listening on " + options.listenHost + ":" + std::to_string(server->port()) +
            ", upstream " + upstreamText);
    // Said now rather than only when gdb comes; the proxy listens anyway
    // (the server may be started later) and checks again for each gdb.
    if (auto probe = gdb::Socket::Connect(options.upstream.host, options.upstream.port,
                                          options.client.connectTimeout);
        !probe) {
        LogLine("warning: the GDB server at " + upstreamText + " cannot be reached (" +
                probe.error().message + "); gdb will be told so until it can");
    }

    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    server->Serve(stopRequested);
    LogLine("stopped");
    return 0;
}

}  // namespace

Command AddGdbserverCommand(CLI::App& velto) {
    auto options = std::make_shared<GdbserverOptions>();
    CLI::App* app = velto.add_subcommand(
        "gdbserver", "Serve gdb through another GDB server, with the kernel's tasks as threads");
    app->add_option("--elf", options->elf,
                    "The target's program, an ELF file with debug information")
        ->required()
        ->type_name("FILE");
    app->add_option("--upstream", options->upstream,
                    "The GDB server of the target (QEMU, OpenOCD, pyOCD, ...); :PORT for 127.0.0.1")
        ->required()
        ->type_name("HOST:PORT")
        ->check(EndpointCheck());
    app->add_option("--listen", options->listen,
                    "Where gdb connects, HOST:PORT, :PORT or PORT (port 0 picks a free one)")
        ->type_name("HOST:PORT")
        ->check(EndpointCheck({.bareHost = true, .anyPort = true}))
        ->capture_default_str();
    app->add_option("--plugin", options->plugin,
                    "The plug-in library (default: libVeltoPlugin.so next to velto, or in ../lib)")
        ->type_name("FILE");
    app->add_option("--upstream-timeout", options->timeoutMs,
                    "Milliseconds the upstream server may take to answer one packet")
        ->type_name("MS")
        ->check(NumberIn(100, 600000, "ms"))
        ->capture_default_str();
    app->add_flag("--trace", options->trace, "Log every packet between gdb and the proxy");
    return {app, [options] { return Run(*options); }};
}

}  // namespace velto::cli
