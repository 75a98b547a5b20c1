#include "host/proxy/proxy.h"

#include "host/proxy/features.h"
#include "host/proxy/session.h"

namespace velto::proxy {
namespace {

constexpr gdb::Millis kPollInterval{100};  // how often idle waits look at the stop flag

}  // namespace

Result<Proxy> Proxy::Listen(ProxyOptions options, ProviderFactory factory, Logger log) {
    if (!options.dial && (options.upstream.host.empty() || options.upstream.port == 0)) {
        return MakeError(Errc::kInvalidArgument, "no upstream GDB server given");
    }
    auto listener = gdb::Listener::Listen(options.listenHost, options.listenPort);
    if (!listener) {
        return MakeError(listener.error().code, "cannot listen on " + options.listenHost + ":" +
                                                    std::to_string(options.listenPort) + ": " +
                                                    listener.error().message);
    }
    options.programRanges = JoinRanges(std::move(options.programRanges));
    return Proxy(std::move(*listener), std::move(options), std::move(factory), std::move(log));
}

bool Proxy::ServeOne(gdb::Millis timeout, const std::atomic<bool>& stop) {
    auto conn = listener_.Accept(timeout);
    if (!conn)
        return false;
    if (log_)
        log_("gdb connected");
    Session session(std::move(*conn), options_, factory_, log_, stop);
    session.Run();
    if (log_)
        log_("session ended; waiting for the next gdb");
    return true;
}

void ServeConnection(gdb::Socket gdb, ProxyOptions options, const ProviderFactory& factory,
                     const Logger& log, const std::atomic<bool>& stop) {
    options.programRanges = JoinRanges(std::move(options.programRanges));
    Session session(std::move(gdb), options, factory, log, stop);
    session.Run();
}

void Proxy::Serve(const std::atomic<bool>& stop) {
    while (!stop)
        (void)ServeOne(kPollInterval, stop);
}

}  // namespace velto::proxy
