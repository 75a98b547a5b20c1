// SPDX-License-Identifier: Apache-2.0
#include "host/proxy/session.h"

#include <algorithm>

#include "host/gdb/codec.h"
#include "host/gdb/packets.h"
#include "host/gdb/target_description.h"
#include "host/proxy/features.h"
#include "host/text_escape.h"

namespace velto::proxy {
namespace {

using gdb::Millis;
using gdb::WireEvent;

constexpr Millis kPollInterval{100};  // how often idle waits look at the stop flag
constexpr std::size_t kMaxGdbPacket = 1u << 18;
constexpr Millis kFarewellWait{1000};  // for gdb to close after a last reply
constexpr Millis kIdleInterval{50};    // between the calls of the idle function

// How a route matches a packet: the whole packet, or its beginning.
enum class Match { kExact, kPrefix };

struct Route {
    Match match;
    std::string_view key;
    Session::Handler handler;
    // Its answer always comes from the task list (the handlers of the other
    // routes walk it only when they need it, a stop needs no walk).
    bool readsTasks = false;
};

bool Matches(const Route& route, std::string_view packet) {
    return route.match == Match::kExact ? packet == route.key : packet.starts_with(route.key);
}

}  // namespace

// Packets the proxy answers itself or changes on their way, in the order
// they are tried; resumes are told by the rule of the GDB layer, and every
// other packet is forwarded upstream as it is.
struct RouteTable {
    static constexpr Route kRoutes[] = {
        {Match::kPrefix, "qSupported", &Session::Supported},
        {Match::kExact, "QStartNoAckMode", &Session::StartNoAck},
        {Match::kExact, "vCont?", &Session::VContQuery},
        {Match::kPrefix, "qXfer:features:read:", &Session::FeaturesXfer},
        {Match::kPrefix, "QNonStop", &Session::NotOffered},
        {Match::kPrefix, "QThreadEvents", &Session::NotOffered},
        {Match::kExact, "vCtrlC", &Session::CtrlC},
        {Match::kExact, "?", &Session::HaltReason},
        {Match::kExact, "qfThreadInfo", &Session::ThreadInfo, true},
        {Match::kExact, "qsThreadInfo", &Session::ThreadInfoMore},
        {Match::kExact, "qC", &Session::CurrentThread},
        {Match::kPrefix, "qXfer:threads:", &Session::ThreadsXfer, true},
        {Match::kPrefix, "qThreadExtraInfo,", &Session::ExtraInfo, true},
        {Match::kPrefix, "T", &Session::ThreadAlive, true},
        {Match::kPrefix, "Hg", &Session::SelectThread},
        {Match::kExact, "QThreadSuffixSupported", &Session::ClientIsLldb},
        {Match::kPrefix, "qThreadStopInfo", &Session::ThreadStopInfo, true},
        {Match::kExact, "jThreadsInfo", &Session::ThreadsInfo, true},
        {Match::kExact, "qProcessInfo", &Session::ProcessInfo},
        {Match::kPrefix, "Hc", &Session::SelectThread},
        {Match::kExact, "g", &Session::Registers},
        {Match::kPrefix, "p", &Session::Registers},
        {Match::kPrefix, "G", &Session::Registers},
        {Match::kPrefix, "P", &Session::Registers},
        {Match::kPrefix, "D", &Session::Detach},
        {Match::kExact, "k", &Session::Kill},
        {Match::kPrefix, "vKill", &Session::Kill},
        {Match::kPrefix, "m", &Session::ReadMemory},
        {Match::kExact, "!", &Session::Extended},
        {Match::kPrefix, "R", &Session::Restart},
        {Match::kPrefix, "qRcmd,", &Session::Monitor},
        {Match::kExact, "qTStatus", &Session::TraceStatus, true},
    };
};

Session::Session(gdb::Stream gdb, const ProxyOptions& options, const ProviderFactory& factory,
                 const DiagnosticSink& log, const std::atomic<bool>& stop,
                 std::function<void()> idle)
    : gdb_(std::move(gdb), kMaxGdbPacket),
      options_(options),
      factory_(factory),
      log_(log),
      stop_(stop),
      idle_(std::move(idle)),
      meter_(options.linkLatency, options.linkBandwidth) {}

void Session::Run() {
    // The upstream is connected (which halts QEMU's target) only for a gdb
    // that has spoken and is still there.
    auto first = FirstPacket();
    if (!first)
        return;
    if (gdb_.PeerClosed()) {
        Log("gdb left before its session began; not serving it");
        return;
    }
    if (!ConnectUpstream() || !Dispatch(*first))
        return;
    while (!stop_) {
        auto ev = NextFromGdb(kPollInterval);
        if (!ev) {
            Log("gdb disconnected (" + ev.error().message + ")");
            return;
        }
        if (*ev && !Dispatch(**ev))
            return;
    }
    LetGo();
}

std::optional<WireEvent> Session::FirstPacket() {
    const auto deadline = gdb::After(options_.handshakeTimeout);
    while (!stop_ && gdb::Clock::now() < deadline) {
        auto ev = NextFromGdb(kPollInterval);
        if (!ev) {
            Log("gdb left before its first packet (" + ev.error().message + ")");
            return std::nullopt;
        }
        if (*ev && (*ev)->kind == WireEvent::Kind::kPacket)
            return std::move(**ev);
        if (*ev && !Dispatch(**ev))  // broken packets are answered without the upstream
            return std::nullopt;
    }
    if (!stop_) {
        Log("dropped a gdb connection that sent no complete packet within " +
            std::to_string(options_.handshakeTimeout.count()) + " ms");
    }
    return std::nullopt;
}

bool Session::ConnectUpstream() {
    // An exchange with the upstream is for gdb: once gdb has gone, or the
    // proxy stops, it ends at once (however long the upstream floods or
    // crawls), and the slot is free for the next gdb. Newcomers are
    // refused meanwhile, as between packets.
    gdb::ClientOptions clientOptions = options_.client;
    clientOptions.abandon = [this]() -> std::optional<std::string> {
        if (stop_)
            return std::string("velto gdbserver is stopping");
        if (gdb_.PeerClosed())
            return std::string("gdb closed its connection");
        if (idle_ && gdb::Clock::now() >= nextIdle_) {
            idle_();
            nextIdle_ = gdb::After(kIdleInterval);
        }
        return std::nullopt;
    };
    auto link = options_.upstream.open(clientOptions);
    auto client = link ? gdb::Client::Over(std::move(*link), clientOptions)
                       : Result<gdb::Client>(link.error());
    if (!client) {
        const std::string why =
            "cannot reach " + options_.upstream.name + ": " + client.error().message;
        Log(why + "; closing the gdb connection");
        // gdb shows the text of an "E." reply to its first packet.
        Farewell(ErrorReply("velto gdbserver " + why));
        return false;
    }
    up_.emplace(std::move(*client));
    // An upstream in this process answers at once: gdb's acknowledgements
    // can wait for the replies and go out with them.
    gdb_.CombineAcks(up_->fd() < 0);
    SetUpMemory();
    if (factory_) {
        auto provider = factory_(*readOnly_);
        if (provider) {
            provider_ = std::move(*provider);
        } else {
            Log("kernel awareness is off for this session: " + provider.error().message);
        }
    }
    return true;
}

void Session::Farewell(std::string_view reply) {
    if (!SendToGdb(reply))
        return;
    // Closed at once, the connection could be reset before gdb reads the
    // reply: end the stream and let gdb close it, within a bound.
    gdb_.ShutdownSend();
    const auto deadline = gdb::After(kFarewellWait);
    while (gdb::Clock::now() < deadline && gdb_.Serve(deadline))
        ;
}

bool Session::Dispatch(WireEvent& e) {
    switch (e.kind) {
        case WireEvent::Kind::kBadChecksum:
            Log("packet from gdb with a bad checksum; asking for it again");
            return true;
        case WireEvent::Kind::kMalformed:
            Log("malformed packet from gdb (" + e.payload + ")");
            return SendToGdb("E01");
        case WireEvent::Kind::kPacket:
            if (options_.trace)
                Log("<- " + Brief(e.payload));
            return Handle(e.payload);
        default:  // acknowledgements (resends are the transport's), interrupts while halted
            return true;
    }
}

Result<std::optional<WireEvent>> Session::NextFromGdb(Millis timeout) {
    const auto deadline = gdb::After(timeout);
    for (;;) {
        // A gdb that left makes way for the next; looked at a few times a
        // second, not for every packet.
        if (idle_ && gdb::Clock::now() >= nextIdle_ && !gdb_.PeerClosed()) {
            idle_();
            nextIdle_ = gdb::After(kIdleInterval);
        }
        auto ev = gdb_.Serve(std::min(deadline, gdb::After(kPollInterval)));
        if (ev)
            return std::optional<WireEvent>(std::move(*ev));
        if (ev.error().code != Errc::kTimeout)
            return ev.error();
        // A packet that has started must be complete within the bound.
        const auto now = gdb::Clock::now();
        if (gdb_.InPacket()) {
            if (!packetStart_) {
                packetStart_ = now;
            } else if (now - *packetStart_ > options_.packetTimeout) {
                Log("dropped a packet from gdb that stayed incomplete for " +
                    std::to_string(options_.packetTimeout.count()) + " ms");
                gdb_.DropPartial();
                packetStart_.reset();
            }
        } else {
            packetStart_.reset();
        }
        if (now >= deadline)
            return std::optional<WireEvent>{};
    }
}

bool Session::SendToGdb(std::string_view payload) {
    if (options_.trace)
        Log("-> " + Brief(payload));
    auto st = gdb_.Send(payload, gdb::After(options_.sendTimeout));
    if (!st) {
        Log("cannot send to gdb (" + st.error().message + ")");
        return false;
    }
    return true;
}

bool Session::ForwardConsole() {
    if (const uint64_t dropped = up_->TakeConsoleDropped(); dropped > 0)
        Log("dropped " + std::to_string(dropped) + " bytes of the GDB server's console output");
    return SendConsole(up_->TakeConsoleOutput());
}

bool Session::SendConsole(std::string_view text) {
    // Keep each 'O' packet well inside any packet size gdb accepts.
    for (std::size_t at = 0; at < text.size(); at += 200) {
        std::string packet = "O";
        packet += HexBytes(text.substr(at, 200));
        if (!SendToGdb(packet))
            return false;
    }
    return true;
}

bool Session::SendWarnings() {
    std::string text = std::exchange(notes_, {});
    if (provider_) {
        const std::vector<std::string>& warnings = provider_->Warnings();
        for (; warningsSent_ < warnings.size(); ++warningsSent_)
            text += TerminalSafe(warnings[warningsSent_]) + "\n";
    }
    return SendConsole(text);
}

bool Session::TraceStatus(const std::string& packet) {
    return SendWarnings() && Forward(packet);
}

bool Session::UpstreamFailed(const Error& error, std::string_view packet) {
    Log("the GDB server failed on '" + Brief(packet) + "': " + error.message +
        "; ending the session");
    (void)SendToGdb(
        ErrorReply("velto gdbserver lost the GDB server of the target (" + error.message + ")"));
    return false;
}

bool Session::RefreshTasks(const std::string& packet) {
    Refresh();
    if (up_->connected())
        return true;
    // The link broke while the task list was read: gdb is told that, not
    // that its thread does not exist.
    return UpstreamFailed(MakeError(Errc::kClosed,
                                    "the connection broke while the task list "
                                    "was read"),
                          packet);
}

bool Session::Handle(const std::string& p) {
    if (p[0] == 'F')
        return FileIoReply(p);
    if (gdb::IsResume(p))
        return Resume(p);
    // One deadline for everything upstream that answers this packet.
    up_->LimitTo(gdb::After(options_.client.Bound()));
    bool ok = true;
    const auto& routes = RouteTable::kRoutes;
    const auto route = std::find_if(std::begin(routes), std::end(routes),
                                    [&](const Route& r) { return Matches(r, p); });
    if (route != std::end(routes) && route->readsTasks && !RefreshTasks(p))
        return false;
    ok = route != std::end(routes) ? (this->*(route->handler))(p) : Forward(p);
    up_->LimitTo(std::nullopt);
    TakeReadOnlyFindings();
    for (const std::string& reply : up_->TakeUnprompted()) {
        Log("dropped the GDB server's '" + Brief(reply) +
            "', which came when no request was waiting for it");
    }
    return ok;
}

bool Session::Forward(const std::string& packet) {
    // What is not a request in a known form is not passed on: a server
    // could answer it twice, or never.
    if (!gdb::IsKnownRequest(packet)) {
        Log("answered gdb's '" + Brief(packet) +
            "' as not supported: it is not a request in a form that velto gdbserver passes on");
        return NotOffered(packet);
    }
    if (!UpstreamOffers(up_->features().raw, packet))
        return NotOffered(packet);
    auto reply = stops_->Timed([&] { return up_->Transact(packet); });
    if (!reply)
        return UpstreamFailed(reply.error(), packet);
    if (packet.starts_with("qRcmd") && !ForwardConsole())
        return false;
    return SendToGdb(*reply);
}

bool Session::Supported(const std::string& request) {
    std::string forwarded = "qSupported";
    if (request.size() > 11 && request[10] == ':')
        forwarded += ":" + FilterFeatures(std::string_view(request).substr(11), "");
    auto reply = up_->Transact(forwarded);
    if (!reply)
        return UpstreamFailed(reply.error(), request);
    return SendToGdb(FilterFeatures(*reply, "qXfer:threads:read+;QStartNoAckMode+"));
}

bool Session::StartNoAck(const std::string&) {
    if (!SendToGdb("OK"))
        return false;
    gdb_.SetNoAck(true);
    return true;
}

bool Session::VContQuery(const std::string& packet) {
    // Asked before every step; the upstream's answer does not change.
    const std::string& known = up_->features().vContReply;
    return known.empty() ? Forward(packet) : SendToGdb(known);
}

bool Session::FeaturesXfer(const std::string& packet) {
    // qXfer:features:read:ANNEX:OFFSET,LENGTH
    const std::string_view args = std::string_view(packet).substr(20);
    const auto colon = args.rfind(':');
    const auto& files = up_->description().files;
    const auto file =
        colon == std::string_view::npos ? files.end() : files.find(args.substr(0, colon));
    if (file == files.end())
        return Forward(packet);
    const auto range = gdb::ParseAddressLength(args.substr(colon + 1));
    if (!range)
        return SendToGdb("E00");
    if (file->first != "target.xml")
        return SendToGdb(gdb::XferPart(file->second, range->first, range->second));
    // Without an OS ABI gdb takes its configured default, often GNU/Linux,
    // whose signal-trampoline sniffers read the code at every thread's pc
    // several times over when it shows the thread's frame.
    const std::optional<std::string> lldbs = LldbTargetXml();
    return SendToGdb(gdb::XferPart(gdb::WithOsAbi(lldbs ? *lldbs : file->second, "none"),
                                   range->first, range->second));
}

bool Session::NotOffered(const std::string&) {
    return SendToGdb("");
}

bool Session::CtrlC(const std::string&) {
    return SendToGdb("OK");  // the target is halted already
}

}  // namespace velto::proxy
