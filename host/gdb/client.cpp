#include "host/gdb/client.h"

#include <algorithm>

#include "host/gdb/packets.h"

namespace velto::gdb {
namespace {

constexpr std::size_t kMaxXferBytes = 4u << 20;
// Console output kept while waiting for a reply: the newest bytes.
constexpr std::size_t kMaxConsoleBytes = 64u << 10;

std::string Brief(std::string_view payload) {
    constexpr std::size_t kMax = 40;
    if (payload.size() <= kMax)
        return std::string(payload);
    return std::string(payload.substr(0, kMax)) + "...";
}

// " (E14)" for an error reply's code.
std::string ErrText(int code) {
    const char digits[] = "0123456789abcdef";
    return std::string(" (E") + digits[(code >> 4) & 15] + digits[code & 15] + ")";
}

std::string Hex32(uint64_t v) {
    return "0x" + HexU32(static_cast<uint32_t>(v));
}

bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

bool IsConsoleOutput(std::string_view p) {
    return p.size() > 1 && p[0] == 'O' && FromHex(p.substr(1)).has_value();
}

bool IsStopReply(std::string_view p) {
    return !p.empty() && (p[0] == 'S' || p[0] == 'T' || p[0] == 'W' || p[0] == 'X') &&
           ParseStopReply(p).ok();
}

}  // namespace

const std::string* StopReply::Find(std::string_view key) const {
    for (const auto& [k, v] : pairs) {
        if (k == key)
            return &v;
    }
    return nullptr;
}

Result<StopReply> ParseStopReply(std::string_view reply) {
    auto bad = [&] {
        return MakeError(Errc::kMalformed, "malformed stop reply '" + Brief(reply) + "'");
    };
    if (reply.size() < 3)
        return bad();
    auto code = ParseHexU32(reply.substr(1, 2));
    if (!code)
        return bad();
    StopReply stop;
    stop.code = static_cast<uint8_t>(*code);
    std::string_view rest = reply.substr(3);
    switch (reply[0]) {
        case 'S':
            if (!rest.empty())
                return bad();
            return stop;
        case 'W':
        case 'X':
            if (!rest.empty() && rest[0] != ';')
                return bad();
            stop.kind = reply[0] == 'W' ? StopReply::Kind::kExited : StopReply::Kind::kTerminated;
            return stop;
        case 'T':
            break;
        default:
            return bad();
    }
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (item.empty())
            continue;
        auto colon = item.find(':');
        if (colon == std::string_view::npos)
            return bad();
        std::string key(item.substr(0, colon));
        std::string value(item.substr(colon + 1));
        if (key == "thread") {
            std::string_view id = value;
            if (!id.empty() && id[0] == 'p') {
                auto dot = id.find('.');
                id = dot == std::string_view::npos ? id.substr(1) : id.substr(dot + 1);
            }
            stop.thread = ParseHexU64(id);
        }
        stop.pairs.emplace_back(std::move(key), std::move(value));
    }
    return stop;
}

uint64_t RegisterValue::AsU64() const {
    uint64_t v = 0;
    for (std::size_t i = std::min<std::size_t>(bytes.size(), 8); i-- > 0;)
        v = v << 8 | bytes[i];
    return v;
}

Client::Client(Socket socket, ClientOptions options)
    : transport_(std::move(socket), 1u << 20, options.retransmits), options_(options) {}

Deadline Client::Within(Millis timeout) const {
    Deadline d = After(timeout);
    return cap_ && *cap_ < d ? *cap_ : d;
}

LinkStats Client::stats() const {
    LinkStats s = stats_;
    s.packetsSent += transport_.framesSent() - base_.packetsSent;
    s.bytesSent = transport_.bytesSent() - base_.bytesSent;
    s.bytesReceived = transport_.bytesReceived() - base_.bytesReceived;
    return s;
}

void Client::ResetStats() {
    stats_ = {};
    base_ = {};
    base_.packetsSent = transport_.framesSent();
    base_.bytesSent = transport_.bytesSent();
    base_.bytesReceived = transport_.bytesReceived();
}

Result<Client> Client::Connect(std::string_view host, uint16_t port, ClientOptions options) {
    auto socket = Socket::Connect(host, port, options.connectTimeout);
    if (!socket)
        return socket.error();
    Client client(std::move(*socket), options);
    if (auto st = client.Handshake(); !st)
        return st.error();
    return client;
}

Error Client::Broken(Error e) {
    transport_.Close();
    return e;
}

Status Client::SendRaw(std::string_view bytes) {
    if (!transport_.valid()) {
        return MakeError(Errc::kClosed, "the connection to the GDB server is closed");
    }
    return transport_.SendRaw(bytes, Within(options_.replyTimeout));
}

Result<WireEvent> Client::NextEvent(Deadline deadline) {
    if (!transport_.valid()) {
        return MakeError(Errc::kClosed, "the connection to the GDB server is closed");
    }
    return transport_.NextEvent(deadline);
}

void Client::NoteOutgoing(std::string_view payload) {
    if (!LeavesTargetAlone(payload))
        ++generation_;
}

Status Client::AwaitAck() {
    auto st = transport_.AwaitAck(Within(options_.replyTimeout));
    if (!st && st.error().code == Errc::kTimeout) {
        return Broken(MakeError(Errc::kTimeout, "no acknowledgement from the GDB server within " +
                                                    std::to_string(options_.replyTimeout.count()) +
                                                    " ms"));
    }
    if (!st && st.error().code == Errc::kMalformed) {
        return Broken(MakeError(Errc::kMalformed, "the GDB server: " + st.error().message));
    }
    return st;
}

Status Client::SendPacket(std::string_view payload) {
    NoteOutgoing(payload);
    if (!transport_.valid()) {
        return MakeError(Errc::kClosed, "the connection to the GDB server is closed");
    }
    if (auto st = transport_.Send(payload, Within(options_.replyTimeout)); !st)
        return st;
    if (auto st = AwaitAck(); !st)
        return st;
    if (IsResume(payload)) {
        state_ = TargetState::kRunning;
        stopBeforeResume_ = std::exchange(lastStop_, std::nullopt);
    }
    return {};
}

Result<std::string> Client::AwaitReply(Deadline deadline, bool skipConsole) {
    for (;;) {
        if (!transport_.valid()) {
            return MakeError(Errc::kClosed, "the connection to the GDB server is closed");
        }
        auto payload = transport_.Receive(deadline);
        if (!payload) {
            if (payload.error().code == Errc::kMalformed) {
                return Broken(
                    MakeError(Errc::kMalformed, "the GDB server: " + payload.error().message));
            }
            return payload.error();
        }
        if (skipConsole && IsConsoleOutput(*payload)) {
            auto text = FromHex(std::string_view(*payload).substr(1));
            console_.append(text->begin(), text->end());
            if (console_.size() > kMaxConsoleBytes) {
                consoleDropped_ += console_.size() - kMaxConsoleBytes;
                console_.erase(0, console_.size() - kMaxConsoleBytes);
            }
            // Output that keeps coming does not keep the wait going.
            if (Clock::now() >= deadline)
                return MakeError(Errc::kTimeout, "timed out");
            continue;
        }
        return payload;
    }
}

Result<std::string> Client::Transact(std::string_view payload) {
    if (auto st = SendPacket(payload); !st)
        return st.error();
    auto reply = AwaitReply(Within(options_.replyTimeout), true);
    if (!reply) {
        if (reply.error().code == Errc::kTimeout) {
            return Broken(MakeError(Errc::kTimeout,
                                    "no reply to '" + Brief(payload) + "' within " +
                                        std::to_string(options_.replyTimeout.count()) + " ms"));
        }
        return reply.error();
    }
    ++stats_.roundTrips;
    return reply;
}

Result<std::optional<std::string>> Client::ReceivePacket(Millis timeout) {
    auto reply = AwaitReply(Within(timeout), false);
    if (!reply) {
        if (reply.error().code == Errc::kTimeout)
            return std::optional<std::string>{};
        return reply.error();
    }
    if (state_ == TargetState::kRunning && IsStopReply(*reply)) {
        if (auto st = TakeStop(*reply); !st)
            return st.error();
    }
    return std::optional<std::string>(std::move(*reply));
}

void Client::ResumeRefused() {
    if (state_ == TargetState::kRunning) {
        state_ = TargetState::kHalted;
        lastStop_ = stopBeforeResume_;
    }
}

Status Client::SendInterrupt() {
    return SendRaw(std::string_view(&kInterruptByte, 1));
}

Result<StopReply> Client::TakeStop(std::string_view reply) {
    auto stop = ParseStopReply(reply);
    if (!stop)
        return stop.error();
    lastStop_ = *stop;
    // Memory read before the stop (while the target ran) is not to be trusted.
    ++generation_;
    state_ = stop->kind == StopReply::Kind::kSignal ? TargetState::kHalted : TargetState::kExited;
    return stop;
}

Result<std::string> Client::TransactNoStop(std::string_view payload) {
    auto reply = Transact(payload);
    auto deadline = Within(options_.replyTimeout);
    // A stop reply here is one the stub sent on its own: a target that was
    // running when we connected stops at our first byte and says so. It
    // tells the state; the reply to the request comes after it.
    while (reply && IsStopReply(*reply)) {
        if (auto st = TakeStop(*reply); !st)
            return st.error();
        reply = AwaitReply(deadline, true);
        if (!reply && reply.error().code == Errc::kTimeout) {
            std::string text = "no reply to '";
            text += Brief(payload);
            text += "' within ";
            text += std::to_string(options_.replyTimeout.count());
            text += " ms";
            return Broken(MakeError(Errc::kTimeout, std::move(text)));
        }
    }
    return reply;
}

Status Client::Handshake() {
    // Like gdb, acknowledge whatever the stub may have sent before we came.
    if (auto st = SendRaw("+"); !st)
        return st;
    auto supported = TransactNoStop("qSupported:swbreak+;hwbreak+;vContSupported+");
    if (!supported)
        return supported.error();
    features_.raw = *supported;
    std::string_view rest = *supported;
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (StartsWith(item, "PacketSize=")) {
            auto size = ParseHexU64(item.substr(11));
            if (!size || *size < 16 || *size > (64u << 20)) {
                return Broken(
                    MakeError(Errc::kMalformed, "bad PacketSize in '" + Brief(*supported) + "'"));
            }
            features_.packetSize = static_cast<std::size_t>(*size);
        } else if (item == "qXfer:features:read+") {
            features_.xferFeatures = true;
        } else if (item == "vContSupported+") {
            features_.vContSupported = true;
        }
    }
    // An 'm' reply carries two hex digits per byte in one packet.
    std::size_t byPacket = features_.packetSize ? features_.packetSize / 2 : 256;
    memoryChunk_ = std::max<std::size_t>(1, std::min(options_.maxMemoryRead, byPacket));

    auto vcont = TransactNoStop("vCont?");
    if (!vcont)
        return vcont.error();
    if (StartsWith(*vcont, "vCont")) {
        std::string_view actions = std::string_view(*vcont).substr(5);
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
        auto desc = ParseTargetDescription(
            *xml, [this](std::string_view annex) { return ReadXfer("features", annex); });
        if (!desc)
            return desc.error();
        targetXml_ = std::move(*xml);
        description_ = std::move(*desc);
    }

    auto stop = Transact("?");
    if (!stop)
        return stop.error();
    if (auto st = TakeStop(*stop); !st)
        return st.error();
    return {};
}

Result<std::string> Client::ReadXfer(std::string_view object, std::string_view annex) {
    std::string out;
    std::size_t len = features_.packetSize ? (features_.packetSize - 16) / 2 : 500;
    for (;;) {
        std::string req = "qXfer:" + std::string(object) + ":read:" + std::string(annex) + ":" +
                          HexU32(static_cast<uint32_t>(out.size())) + "," +
                          HexU32(static_cast<uint32_t>(len));
        auto reply = TransactNoStop(req);
        if (!reply)
            return reply.error();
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
        if (kind == 'l')
            return out;
        if (reply->size() == 1) {
            return MakeError(Errc::kMalformed, "empty chunk reading " + std::string(annex));
        }
        if (out.size() > kMaxXferBytes) {
            return MakeError(Errc::kMalformed, std::string(annex) + " is too large");
        }
    }
}

Result<StopReply> Client::QueryHaltReason() {
    if (state_ == TargetState::kRunning)
        return Interrupt();
    auto reply = Transact("?");
    if (!reply)
        return reply.error();
    return TakeStop(*reply);
}

Result<StopReply> Client::Interrupt() {
    if (state_ == TargetState::kExited) {
        return MakeError(Errc::kExited, "the target has exited");
    }
    if (state_ == TargetState::kHalted) {
        if (lastStop_)
            return *lastStop_;
        return QueryHaltReason();
    }
    // A stop reply that has come already (a breakpoint) needs no interrupt,
    // and an interrupt sent after it could draw a second one from some stubs.
    auto early = WaitForStop(Millis(0));
    if (!early)
        return early.error();
    if (*early)
        return **early;
    if (auto st = SendInterrupt(); !st)
        return st.error();
    auto reply = AwaitReply(Within(options_.haltTimeout), true);
    if (!reply) {
        if (reply.error().code == Errc::kTimeout) {
            return Broken(
                MakeError(Errc::kTimeout, "the target did not stop within " +
                                              std::to_string(options_.haltTimeout.count()) +
                                              " ms of the interrupt"));
        }
        return reply.error();
    }
    ++stats_.roundTrips;
    return TakeStop(*reply);
}

Status Client::EnsureHalted() {
    switch (state_) {
        case TargetState::kHalted:
            return {};
        case TargetState::kExited:
            return MakeError(Errc::kExited, "the target has exited");
        case TargetState::kRunning:
            break;
    }
    auto stop = Interrupt();
    if (!stop)
        return stop.error();
    if (state_ != TargetState::kHalted)
        return MakeError(Errc::kExited, "the target has exited");
    return {};
}

Status Client::Continue() {
    if (state_ == TargetState::kRunning)
        return {};
    if (state_ == TargetState::kExited)
        return MakeError(Errc::kExited, "the target has exited");
    return SendPacket(features_.vContContinue ? "vCont;c" : "c");
}

Result<StopReply> Client::Step() {
    if (auto st = EnsureHalted(); !st)
        return st.error();
    if (auto st = SendPacket(features_.vContStep ? "vCont;s" : "s"); !st)
        return st.error();
    auto stop = WaitForStop(options_.replyTimeout);
    if (!stop)
        return stop.error();
    if (*stop)
        return **stop;
    // The step did not end (e.g. the core sleeps): stop it by hand.
    return Interrupt();
}

Result<std::optional<StopReply>> Client::WaitForStop(Millis timeout) {
    if (state_ != TargetState::kRunning)
        return lastStop_;
    auto deadline = Within(timeout);
    for (;;) {
        auto reply = AwaitReply(deadline, true);
        if (!reply) {
            if (reply.error().code == Errc::kTimeout)
                return std::optional<StopReply>{};
            return reply.error();
        }
        if (!IsStopReply(*reply))
            continue;  // nothing else belongs here
        auto stop = TakeStop(*reply);
        if (!stop)
            return stop.error();
        return std::optional<StopReply>(*stop);
    }
}

Result<std::vector<uint8_t>> Client::ParseMemoryReply(uint32_t address, std::size_t length,
                                                      std::string_view reply) {
    ++stats_.memoryPackets;
    if (auto code = ErrorReplyCode(reply)) {
        return MakeError(Errc::kTargetError,
                         "cannot read " + std::to_string(length) + " bytes at " + Hex32(address) +
                             ErrText(*code),
                         *code);
    }
    if (reply.empty())
        return MakeError(Errc::kUnsupported, "the GDB server cannot read memory");
    auto bytes = FromHex(reply);
    if (!bytes || bytes->size() > length) {
        return MakeError(Errc::kMalformed, "malformed memory reply '" + Brief(reply) + "'");
    }
    stats_.memoryBytes += bytes->size();
    return std::move(*bytes);
}

Result<std::vector<uint8_t>> Client::ReadPacket(uint32_t address, std::size_t length) {
    if (length == 0 || length > memoryChunk_) {
        return MakeError(Errc::kInvalidArgument,
                         "an 'm' packet takes 1 to " + std::to_string(memoryChunk_) + " bytes");
    }
    if (auto st = EnsureHalted(); !st)
        return st.error();
    auto reply = Transact("m" + HexU32(address) + "," + HexU32(static_cast<uint32_t>(length)));
    if (!reply)
        return reply.error();
    return ParseMemoryReply(address, length, *reply);
}

Result<std::vector<Result<std::vector<uint8_t>>>> Client::ReadPackets(
    std::span<const ByteRange> requests) {
    std::vector<Result<std::vector<uint8_t>>> out;
    if (requests.empty())
        return out;
    for (const auto& r : requests) {
        if (r.size == 0 || r.size > memoryChunk_) {
            return MakeError(Errc::kInvalidArgument,
                             "an 'm' packet takes 1 to " + std::to_string(memoryChunk_) + " bytes");
        }
    }
    if (auto st = EnsureHalted(); !st)
        return st.error();
    std::string wire;
    for (const auto& r : requests) {
        wire += EncodePacket("m" + HexU32(r.address) + "," + HexU32(r.size));
    }
    stats_.packetsSent += requests.size();
    if (auto st = SendRaw(wire); !st)
        return st.error();
    auto deadline = Within(options_.replyTimeout);
    for (const auto& r : requests) {
        // Its acknowledgement (or a reply that implies one), then its reply.
        // A '-' fails the batch: a resend would come out of order.
        if (auto acked = transport_.AwaitAck(deadline, false); !acked) {
            if (acked.error().code == Errc::kTimeout) {
                return Broken(MakeError(Errc::kTimeout,
                                        "no answer to pipelined memory reads within " +
                                            std::to_string(options_.replyTimeout.count()) + " ms"));
            }
            return Broken(
                MakeError(acked.error().code, "the GDB server: " + acked.error().message));
        }
        auto reply = AwaitReply(deadline, true);
        if (!reply) {
            if (reply.error().code == Errc::kTimeout) {
                return Broken(MakeError(Errc::kTimeout,
                                        "no answer to pipelined memory reads within " +
                                            std::to_string(options_.replyTimeout.count()) + " ms"));
            }
            return reply.error();
        }
        out.push_back(ParseMemoryReply(r.address, r.size, *reply));
    }
    ++stats_.roundTrips;
    return out;
}

Result<std::size_t> Client::Read(uint32_t address, std::span<uint8_t> out) {
    uint64_t room = (uint64_t{1} << 32) - address;
    std::size_t total = static_cast<std::size_t>(std::min<uint64_t>(out.size(), room));
    std::size_t done = 0;
    while (done < total) {
        uint32_t at = address + static_cast<uint32_t>(done);
        std::size_t n = std::min(total - done, memoryChunk_);
        auto bytes = ReadPacket(at, n);
        if (bytes) {
            std::copy(bytes->begin(), bytes->end(), out.begin() + done);
            done += bytes->size();
            if (bytes->size() < n)
                return done;  // the stub read only part of it
            continue;
        }
        if (bytes.error().code != Errc::kTargetError)
            return bytes.error();
        // Some byte of [at, at + n) cannot be read: narrow down to the first.
        std::size_t lo = 0;
        std::size_t hi = n;
        while (hi - lo > 1) {
            std::size_t mid = lo + (hi - lo) / 2;
            auto part = ReadPacket(at + static_cast<uint32_t>(lo), mid - lo);
            if (part) {
                std::copy(part->begin(), part->end(), out.begin() + done + lo);
                if (part->size() < mid - lo)
                    return done + lo + part->size();
                lo = mid;
            } else if (part.error().code == Errc::kTargetError) {
                hi = mid;
            } else {
                return part.error();
            }
        }
        return done + lo;
    }
    return done;
}

Status Client::Write(uint32_t address, std::span<const uint8_t> data) {
    if (uint64_t{address} + data.size() > (uint64_t{1} << 32)) {
        return MakeError(Errc::kInvalidArgument, "write past the end of the address space");
    }
    if (auto st = EnsureHalted(); !st)
        return st;
    std::size_t chunk = memoryChunk_;
    if (features_.packetSize)
        chunk = std::min(chunk, (features_.packetSize - 32) / 2);
    chunk = std::max<std::size_t>(chunk, 1);
    for (std::size_t done = 0; done < data.size();) {
        std::size_t n = std::min(chunk, data.size() - done);
        uint32_t at = address + static_cast<uint32_t>(done);
        std::string packet = "M";
        packet += HexU32(at);
        packet += ',';
        packet += HexU32(static_cast<uint32_t>(n));
        packet += ':';
        packet += ToHex(data.subspan(done, n));
        auto reply = Transact(packet);
        if (!reply)
            return reply.error();
        if (auto code = ErrorReplyCode(*reply)) {
            return MakeError(
                Errc::kTargetError,
                "cannot write " + std::to_string(n) + " bytes at " + Hex32(at) + ErrText(*code),
                *code);
        }
        if (*reply != "OK") {
            return MakeError(Errc::kMalformed, "unexpected reply '" + Brief(*reply) + "' to M");
        }
        done += n;
    }
    return {};
}

Result<RegisterValue> Client::DecodeRegister(uint32_t regnum, std::string_view hex) {
    RegisterValue v;
    v.regnum = regnum;
    if (std::all_of(hex.begin(), hex.end(), [](char c) { return c == 'x' || c == 'X'; })) {
        return v;  // unavailable
    }
    auto bytes = FromHex(hex);
    if (!bytes) {
        return MakeError(Errc::kMalformed, "malformed register value '" + Brief(hex) + "'");
    }
    v.bytes = std::move(*bytes);
    return v;
}

Result<std::string> Client::ReadAllRegistersHex() {
    if (auto st = EnsureHalted(); !st)
        return st.error();
    auto reply = Transact("g");
    if (!reply)
        return reply.error();
    if (auto code = ErrorReplyCode(*reply)) {
        return MakeError(Errc::kTargetError, "cannot read the registers" + ErrText(*code), *code);
    }
    if (reply->empty() || reply->size() % 2 != 0) {
        return MakeError(Errc::kMalformed, "malformed register reply '" + Brief(*reply) + "'");
    }
    return reply;
}

Result<std::vector<RegisterValue>> Client::ReadAllRegisters() {
    if (description_.registers.empty()) {
        return MakeError(Errc::kUnsupported, "the GDB server gave no target description");
    }
    auto hex = ReadAllRegistersHex();
    if (!hex)
        return hex.error();
    std::vector<RegisterValue> values;
    std::string_view rest = *hex;
    for (const auto& reg : description_.registers) {
        std::size_t digits = (reg.bitsize + 7) / 8 * 2;
        if (rest.size() < digits)
            break;  // the rest is not part of 'g'
        auto v = DecodeRegister(reg.regnum, rest.substr(0, digits));
        if (!v)
            return v.error();
        values.push_back(std::move(*v));
        rest.remove_prefix(digits);
    }
    return values;
}

Result<RegisterValue> Client::ReadRegister(uint32_t regnum) {
    if (auto st = EnsureHalted(); !st)
        return st.error();
    auto reply = Transact("p" + HexU32(regnum));
    if (!reply)
        return reply.error();
    if (auto code = ErrorReplyCode(*reply)) {
        return MakeError(Errc::kTargetError,
                         "cannot read register " + std::to_string(regnum) + ErrText(*code), *code);
    }
    if (reply->empty()) {
        return MakeError(Errc::kUnsupported, "the GDB server cannot read single registers");
    }
    if (reply->size() % 2 != 0) {
        return MakeError(Errc::kMalformed, "malformed register value '" + Brief(*reply) + "'");
    }
    return DecodeRegister(regnum, *reply);
}

Result<RegisterValue> Client::ReadRegister(std::string_view name) {
    const RegisterInfo* reg = description_.Find(name);
    if (!reg) {
        return MakeError(Errc::kInvalidArgument,
                         "the target has no register '" + std::string(name) + "'");
    }
    return ReadRegister(reg->regnum);
}

}  // namespace velto::gdb
