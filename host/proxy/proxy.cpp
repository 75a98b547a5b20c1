// SPDX-License-Identifier: Apache-2.0
#include "host/proxy/proxy.h"

#include "host/proxy/features.h"
#include "host/proxy/session.h"

namespace velto::proxy {
namespace {

// Accepts gdb connections and runs one Session for each, one after the other. Serve repeats
// ServeOne, which hands its session a callback to RefuseNewcomers, so later connections are
// answered while that session runs. The refused links wait in refusals_ between calls.
// ServeConnection runs a session on a ready stream, with no listener and so no callback.
constexpr gdb::Millis kPollInterval{100};  // how often idle waits look at the stop flag
// How long a refused gdb may take to send the packet its refusal answers.
constexpr gdb::Millis kRefusalWait{2000};
constexpr std::string_view kBusy =
    "velto gdbserver serves one gdb at a time and one is attached; connect again when it has "
    "left";

}  // namespace

Result<Proxy> Proxy::Listen(ProxyOptions options, ProviderFactory factory, DiagnosticSink log) {
    if (!options.upstream) {
        return MakeError(Errc::kInvalidArgument, "no upstream GDB server given");
    }
    auto listener = gdb::Listener::Listen(options.listenHost, options.listenPort);
    if (!listener)
        return listener.error();
    options.programRanges = JoinRanges(std::move(options.programRanges));
    return Proxy(std::move(*listener), std::move(options), std::move(factory), std::move(log));
}

void Proxy::RefuseNewcomers() {
    while (auto conn = listener_.Accept(gdb::Millis(0))) {
        if (log_)
            log_("refused a second gdb: one is attached already");
        refusals_.push_back({gdb::Transport(std::move(*conn)), gdb::After(kRefusalWait)});
    }
    // Each is answered, then closed once its peer has read the answer and
    // closed (closing first could reset the connection before gdb reads it).
    std::erase_if(refusals_, [](Refusal& r) {
        // A deadline of now makes this a poll, so one slow peer cannot hold up the running
        // session.
        auto ev = r.link.Serve(gdb::Clock::now());
        // A time-out only means nothing has come yet, so the link stays until r.until; another
        // error drops it at once.
        if (!ev)
            return ev.error().code != Errc::kTimeout || gdb::Clock::now() >= r.until;
        if (r.answered || (ev->kind != gdb::WireEvent::Kind::kPacket &&
                           ev->kind != gdb::WireEvent::Kind::kMalformed))
            return false;
        (void)r.link.Send(ErrorReply(kBusy), gdb::After(kRefusalWait));
        // Ends only the sending side, so the link can still be read until the peer closes.
        r.link.ShutdownSend();
        r.answered = true;
        // The wait starts again at the answer: a packet that comes after 1.5 s leaves the peer 2 s
        // more to close.
        r.until = gdb::After(kRefusalWait);
        return false;
    });
}

bool Proxy::ServeOne(gdb::Millis timeout, const std::atomic<bool>& stop) {
    auto conn = listener_.Accept(timeout);
    if (!conn)
        return false;
    if (log_)
        log_("gdb connected");
    Session session(std::move(*conn), options_, factory_, log_, stop,
                    [this] { RefuseNewcomers(); });
    session.Run();
    // Links still waiting are dropped here, answered or not, since only a running session polls
    // them.
    refusals_.clear();
    if (log_)
        log_("session ended; waiting for the next gdb");
    return true;
}

UpstreamSource ServerAt(const gdb::Endpoint& endpoint) {
    // The endpoint is captured by value because open is called after this function has returned.
    return {"the GDB server at " + endpoint.host + ":" + std::to_string(endpoint.port),
            [endpoint](const gdb::ClientOptions& options) {
                return gdb::Client::Dial(endpoint.host, endpoint.port, options);
            }};
}

void ServeConnection(gdb::Stream gdb, ProxyOptions options, const ProviderFactory& factory,
                     const DiagnosticSink& log, const std::atomic<bool>& stop) {
    options.programRanges = JoinRanges(std::move(options.programRanges));
    Session session(std::move(gdb), options, factory, log, stop);
    session.Run();
}

void Proxy::Serve(const std::atomic<bool>& stop) {
    // With no client, stop is seen within about one poll interval; during a session, the session
    // holds the flag itself.
    while (!stop)
        (void)ServeOne(kPollInterval, stop);
}

}  // namespace velto::proxy
