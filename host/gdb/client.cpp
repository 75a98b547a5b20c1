// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/client.h"

#include <algorithm>

#include "host/gdb/client_detail.h"
#include "host/gdb/packets.h"
#include "host/gdb/transport.h"

namespace velto::gdb {

using namespace client_detail;

// The earlier of the two deadlines wins: with a timeout of 3000 ms and a limit 1000 ms away, the
// limit is returned. A limit already in the past is returned as it is, so the wait that uses it
// starts out expired.
Deadline Client::Within(Millis timeout) const {
    Deadline d = After(timeout);
    return cap_ && *cap_ < d ? *cap_ : d;
}

Deadline Client::Bound() const {
    return Within(options_.Bound());
}

// The link's counters run on from its creation, so the values noted at the last ResetStats are
// subtracted: 40 frames at the reset and 55 now give 15. Round trips and memory counts are kept in
// stats_ itself and need no base.
LinkStats Client::stats() const {
    LinkStats s = stats_;
    s.packetsSent += link_->framesSent() - base_.packetsSent;
    s.bytesSent = link_->bytesSent() - base_.bytesSent;
    s.bytesReceived = link_->bytesReceived() - base_.bytesReceived;
    return s;
}

// The link's counters are not touched, only remembered. base_ is cleared first, so its fields that
// have no link counter stay zero.
void Client::ResetStats() {
    stats_ = {};
    base_ = {};
    base_.packetsSent = link_->framesSent();
    base_.bytesSent = link_->bytesSent();
    base_.bytesReceived = link_->bytesReceived();
}

Result<std::unique_ptr<ServerLink>> Client::Dial(std::string_view host, uint16_t port,
                                                 const ClientOptions& options) {
    // connectTimeout bounds only the making of the connection. Later waits use the reply
    // time-outs.
    auto socket = Socket::Connect(host, port, options.connectTimeout);
    if (!socket)
        return socket.error();
    return std::unique_ptr<ServerLink>(
        std::make_unique<Transport>(std::move(*socket), 1u << 20, options.retransmits));
}

Result<Client> Client::Connect(std::string_view host, uint16_t port, ClientOptions options) {
    auto link = Dial(host, port, options);
    if (!link)
        return link.error();
    return Over(std::move(*link), options);
}

// If the handshake fails, the half-made client is destroyed on return along with the link it owns,
// so a caller gets either a client whose state is known or an error.
Result<Client> Client::Over(std::unique_ptr<ServerLink> link, ClientOptions options) {
    Client client(std::move(link), options);
    if (auto st = client.Handshake(); !st)
        return st.error();
    return client;
}

// After this the link is no longer valid, so later requests fail with kClosed before anything is
// sent. The error is passed through so that callers can close and return in one statement.
Error Client::Broken(Error e) {
    link_->Close();
    return e;
}

Error Client::TimedOut(std::string what, Deadline bound) {
    // Before the bound, a wait ends only when the server has been silent
    // for the reply time-out; at the bound it was still sending.
    if (Clock::now() < bound) {
        what += " within " + std::to_string(options_.replyTimeout.count()) + " ms";
    } else {
        what += " in time: the GDB server kept sending other things";
    }
    return Broken(MakeError(Errc::kTimeout, std::move(what)));
}

// Runs before the packet goes out, so the generation moves on even if the send then fails: the
// server may have acted on a packet whose acknowledgement was lost. Selecting a thread leaves
// memory as it was, so only the kept registers go.
void Client::NoteOutgoing(std::string_view payload) {
    if (!LeavesTargetAlone(payload))
        ++generation_;
    else if (payload.starts_with('H'))
        registers_.reset();  // the registers are another thread's now
}

Status Client::AwaitAck() {
    // The acknowledgement has a bound of its own. Transact computes a new one for the reply, so a
    // slow acknowledgement does not eat into the reply's time.
    const Deadline bound = Bound();
    auto st = WhileHeard(bound, [&](Deadline d) { return link_->AwaitAck(d, true); });
    if (!st && st.error().code == Errc::kTimeout)
        return TimedOut("no acknowledgement from the GDB server", bound);
    if (!st && st.error().code == Errc::kMalformed) {
        return Broken(MakeError(Errc::kMalformed, "the GDB server: " + st.error().message));
    }
    return st;
}

Status Client::SendPacket(std::string_view payload) {
    NoteOutgoing(payload);
    if (!link_->valid()) {
        return MakeError(Errc::kClosed, "the connection to the GDB server is closed");
    }
    // Must come before the send: a packet still queued from earlier would otherwise be read as the
    // reply to this request.
    DropUnprompted();
    if (auto st = link_->Send(payload, Within(options_.replyTimeout)); !st)
        return st;
    if (auto st = AwaitAck(); !st)
        return st;
    // The state changes only once the resume is acknowledged. The last stop is moved aside, not
    // discarded, so that ResumeRefused can put it back.
    if (IsResume(payload)) {
        state_ = TargetState::kRunning;
        stopBeforeResume_ = std::exchange(lastStop_, std::nullopt);
    }
    return {};
}

Result<std::string> Client::AwaitReply(Deadline deadline, bool skipConsole) {
    for (;;) {
        if (!link_->valid()) {
            return MakeError(Errc::kClosed, "the connection to the GDB server is closed");
        }
        auto payload = link_->Receive(deadline);
        // A malformed stream closes the link here, but a time-out leaves it open, because
        // WhileHeard may call again with a later deadline and ReceivePacket treats a time-out as
        // an ordinary result.
        if (!payload) {
            if (payload.error().code == Errc::kMalformed) {
                return Broken(
                    MakeError(Errc::kMalformed, "the GDB server: " + payload.error().message));
            }
            return payload.error();
        }
        // With skipConsole false, console packets are returned to the caller like other packets
        // and are not added to console_.
        if (skipConsole && IsConsoleOutput(*payload)) {
            KeepConsole(*payload);
            // Output that keeps coming does not keep the wait going.
            if (Clock::now() >= deadline)
                return MakeError(Errc::kTimeout, "timed out");
            continue;
        }
        return payload;
    }
}

void Client::DropUnprompted() {
    // While the target runs, what comes unasked is its stop reply.
    while (state_ != TargetState::kRunning && link_->valid()) {
        // A deadline of now makes this a poll: the loop ends as soon as nothing more is ready.
        auto payload = link_->Receive(Clock::now());  // what has come already
        if (!payload)
            return;  // nothing; or a broken link, which the request finds
        if (IsConsoleOutput(*payload)) {
            KeepConsole(*payload);
        } else if (IsStopReply(*payload)) {
            (void)TakeStop(*payload);  // a target that stopped on its own says so
        } else if (unprompted_.size() < kMaxUnprompted) {
            // Packets past the limit are still taken off the link but not kept, so a babbling
            // server cannot make the list grow without end.
            unprompted_.push_back(std::move(*payload));
        }
    }
}

// The leading 'O' is skipped and the rest decoded from hex. When the buffer is over its limit the
// oldest bytes go: 100 bytes too many means the first 100 are erased and consoleDropped_ grows by
// 100.
void Client::KeepConsole(std::string_view packet) {
    auto text = FromHex(packet.substr(1));
    console_.append(text->begin(), text->end());
    if (console_.size() > kMaxConsoleBytes) {
        consoleDropped_ += console_.size() - kMaxConsoleBytes;
        console_.erase(0, console_.size() - kMaxConsoleBytes);
    }
}

Result<std::string> Client::Transact(std::string_view payload) {
    if (auto st = SendPacket(payload); !st)
        return st.error();
    const Deadline bound = Bound();
    // Console output is skipped, but a stop reply is returned as the answer. Callers that don't
    // expect one use TransactNoStop.
    auto reply = WhileHeard(bound, [&](Deadline d) { return AwaitReply(d, true); });
    if (!reply) {
        if (reply.error().code == Errc::kTimeout)
            return TimedOut("no reply to '" + Brief(payload) + "'", bound);
        return reply.error();
    }
    // Counted only when a reply came, so requests that timed out or broke the link are not round
    // trips.
    ++stats_.roundTrips;
    return reply;
}

Result<std::optional<std::string>> Client::ReceivePacket(Millis timeout) {
    // Silence is not a failure here: the time-out becomes nullopt and the link stays open, unlike
    // in Transact, since no request is waiting for an answer.
    auto reply = AwaitReply(Within(timeout), false);
    if (!reply) {
        if (reply.error().code == Errc::kTimeout)
            return std::optional<std::string>{};
        return reply.error();
    }
    // Stop replies update the state only while the target runs. The packet itself is handed to the
    // caller in either case.
    if (state_ == TargetState::kRunning && IsStopReply(*reply)) {
        if (auto st = TakeStop(*reply); !st)
            return st.error();
    }
    return std::optional<std::string>(std::move(*reply));
}

void Client::ResumeRefused() {
    // Undoes what SendPacket did for the resume. If a stop has been taken since, the state is no
    // longer kRunning and the newer stop is kept.
    if (state_ == TargetState::kRunning) {
        state_ = TargetState::kHalted;
        lastStop_ = stopBeforeResume_;
    }
}

Status Client::SendInterrupt() {
    if (!link_->valid())
        return MakeError(Errc::kClosed, "the connection to the GDB server is closed");
    // The interrupt is a bare byte, not a packet, so no acknowledgement is awaited. The state
    // stays kRunning until the stop reply is taken.
    return link_->SendInterrupt(Within(options_.replyTimeout));
}

Result<StopReply> Client::TakeStop(std::string_view reply) {
    auto stop = ParseStopReply(reply);
    // A reply that does not parse returns before anything is changed, so state, last stop and
    // generation stay as they were.
    if (!stop)
        return stop.error();
    lastStop_ = *stop;
    // Memory read before the stop (while the target ran) is not to be trusted.
    ++generation_;
    // Every kind but a signal stop counts as the end of the target.
    state_ = stop->kind == StopReply::Kind::kSignal ? TargetState::kHalted : TargetState::kExited;
    return stop;
}

// Transact may return a stop reply in place of the answer. Such replies are taken and the wait
// goes on without sending the request again, under one deadline shared by all rounds.
Result<std::string> Client::TransactNoStop(std::string_view payload) {
    auto reply = Transact(payload);
    auto deadline = Bound();
    // A stop reply here is one the stub sent on its own: a target that was
    // running when we connected stops at our first byte and says so. It
    // tells the state; the reply to the request comes after it.
    while (reply && IsStopReply(*reply)) {
        if (auto st = TakeStop(*reply); !st)
            return st.error();
        reply = WhileHeard(deadline, [&](Deadline d) { return AwaitReply(d, true); });
        if (!reply && reply.error().code == Errc::kTimeout)
            return TimedOut("no reply to '" + Brief(payload) + "'", deadline);
    }
    return reply;
}

// The order matters: features come first because the later requests depend on them, and '?' comes
// last, when the link is set up. Any failure ends the handshake, and Over then gives up the
// client.
Status Client::Handshake() {
    // Like gdb, acknowledge whatever the stub may have sent before we came.
    if (auto st = link_->SendAck(Within(options_.replyTimeout)); !st)
        return st;
    auto supported = TransactNoStop("qSupported:swbreak+;hwbreak+;vContSupported+");
    if (!supported && supported.error().code == Errc::kTimeout) {
        // The connection was taken but nothing is said on it: QEMU's stub
        // (and many others) serves one client at a time and queues the rest.
        return MakeError(Errc::kTimeout,
                         supported.error().message +
                             ": a GDB server serves one client at a time, and another (gdb, "
                             "velto gdbserver, velto top) may hold it");
    }
    if (!supported)
        return supported.error();
    // A server that will not serve says why in the text of an error (velto
    // gdbserver without its upstream does).
    if (supported->starts_with("E.") && supported->size() > 2)
        return MakeError(Errc::kTargetError, "the GDB server refused: " + supported->substr(2));
    features_.raw = *supported;
    std::string_view rest = *supported;
    // Walks the reply item by item: "PacketSize=1000;QNonStop+" yields "PacketSize=1000", then
    // "QNonStop+", after which rest is empty. Unknown items are passed over.
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (item.starts_with("PacketSize=")) {
            // The size is hexadecimal, so "PacketSize=1000" means 4096 bytes.
            auto size = ParseHexU64(item.substr(11));
            if (!size || *size < 16 || *size > (64u << 20)) {
                return Broken(
                    MakeError(Errc::kMalformed, "bad PacketSize in '" + Brief(*supported) + "'"));
            }
            features_.packetSize = static_cast<std::size_t>(*size);
        } else if (item == "qXfer:features:read+") {
            features_.xferFeatures = true;
        } else if (item == "qXfer:memory-map:read+") {
            features_.xferMemoryMap = true;
        } else if (item == "vContSupported+") {
            features_.vContSupported = true;
        } else if (item == "QNonStop+") {
            features_.nonStop = true;
        }
    }
    // No acknowledgements where the server offers to go without: half the
    // writes and reads of every exchange.
    if (features_.raw.find("QStartNoAckMode+") != std::string::npos) {
        auto noAck = TransactNoStop("QStartNoAckMode");
        if (!noAck)
            return noAck.error();
        // The link changes mode only after "OK", because the protocol still acknowledges this
        // exchange itself. Any other answer leaves acknowledgements on.
        if (*noAck == "OK") {
            link_->SetNoAck(true);
            features_.noAck = true;
        }
    }
    // An 'm' reply carries two hex digits per byte in one packet.
    std::size_t byPacket = features_.packetSize ? features_.packetSize / 2 : 256;
    // A PacketSize of 1024 allows 512 bytes, while 16384 allows 8192 and is cut to maxMemoryRead.
    // The lower limit of 1 keeps a maxMemoryRead of 0 from giving empty reads.
    memoryChunk_ = std::max<std::size_t>(1, std::min(options_.maxMemoryRead, byPacket));

    auto vcont = TransactNoStop("vCont?");
    if (!vcont)
        return vcont.error();
    features_.vContReply = *vcont;
    // A server without vCont sends an empty reply, which is no error: both flags just stay false.
    if (vcont->starts_with("vCont")) {
        std::string_view actions = std::string_view(*vcont).substr(5);
        // For "vCont;c;C;s" the loop starts at ";c;C;s", strips the ';', compares "c" and goes on
        // at ";C;s". The match is exact, so "C" (continue with a signal) does not set
        // vContContinue.
        while (!actions.empty()) {
            if (actions[0] == ';')
                actions.remove_prefix(1);
            auto semi = actions.find(';');
            std::string_view a = actions.substr(0, semi);
            actions = semi == std::string_view::npos ? std::string_view{} : actions.substr(semi);
            if (a == "c")
                features_.vContContinue = true;
            if (a == "s")
                features_.vContStep = true;
        }
    }

    if (features_.xferFeatures && options_.fetchTargetDescription) {
        auto xml = ReadXfer("features", "target.xml");
        if (!xml)
            return xml.error();
        // target.xml may include other documents. The callback fetches each of them over this same
        // connection while the parse is going on.
        auto desc = ParseTargetDescription(
            *xml, [this](std::string_view annex) { return ReadXfer("features", annex); });
        if (!desc)
            return desc.error();
        description_ = std::move(*desc);
    }

    // Plain Transact, because here the stop reply is the answer. TransactNoStop would swallow it
    // and wait for another packet until it timed out.
    auto stop = Transact("?");
    if (!stop)
        return stop.error();
    if (auto st = TakeStop(*stop); !st)
        return st.error();
    return {};
}

Result<std::string> Client::ReadMemoryMap() {
    if (!features_.xferMemoryMap) {
        return MakeError(Errc::kUnsupported, "the GDB server offers no memory map");
    }
    return ReadXfer("memory-map", "");
}

Result<std::string> Client::ReadXfer(std::string_view object, std::string_view annex) {
    std::string out;
    // Half the packet, less 16 bytes: 4096 gives (4096 - 16) / 2 = 2040 bytes a chunk. 500 is used
    // when the server named no size.
    std::size_t len = features_.packetSize ? (features_.packetSize - 16) / 2 : 500;
    for (;;) {
        // The offset is what has been collected so far, so a server that sends less than asked is
        // simply asked again from where it ended.
        std::string req = "qXfer:" + std::string(object) + ":read:" + std::string(annex) + ":" +
                          HexU32(static_cast<uint32_t>(out.size())) + "," +
                          HexU32(static_cast<uint32_t>(len));
        auto reply = TransactNoStop(req);
        if (!reply)
            return reply.error();
        // Checked before the first character is read below. In this protocol an empty reply means
        // the request is not supported.
        if (reply->empty()) {
            return MakeError(Errc::kUnsupported,
                             "the GDB server cannot read " + std::string(annex));
        }
        if (auto code = ErrorReplyCode(*reply)) {
            return MakeError(Errc::kTargetError,
                             "the GDB server cannot read " + std::string(annex) + ErrText(*code),
                             *code);
        }
        char kind = (*reply)[0];
        if (kind != 'm' && kind != 'l') {
            return MakeError(Errc::kMalformed, "unexpected reply '" + Brief(*reply) + "' reading " +
                                                   std::string(annex));
        }
        out.append(*reply, 1);
        // Returns before the empty-chunk check: 'l' alone is a valid end, as when the data ended
        // exactly with the previous chunk.
        if (kind == 'l')
            return out;
        // An 'm' without data would leave the offset where it is, and the same request would be
        // repeated forever.
        if (reply->size() == 1) {
            return MakeError(Errc::kMalformed, "empty chunk reading " + std::string(annex));
        }
        // Stops a server that never sends the last chunk. The check follows the append, so out can
        // exceed the limit by at most one reply.
        if (out.size() > kMaxXferBytes) {
            return MakeError(Errc::kMalformed, std::string(annex) + " is too large");
        }
    }
}

}  // namespace velto::gdb
