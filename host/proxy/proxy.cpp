#include "host/proxy/proxy.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "host/gdb/codec.h"
#include "host/gdb/memory_cache.h"
#include "host/proxy/thread_view.h"
#include "host/text_escape.h"

namespace velto::proxy {
namespace {

using Clock = std::chrono::steady_clock;
using gdb::Millis;
using gdb::WireEvent;

constexpr Millis kPollInterval{100};  // how often idle waits look at the stop flag
constexpr Millis kRunningPoll{20};    // upstream wait per round while the target runs
constexpr int kMaxResends = 3;        // replies resent after gdb's '-'
constexpr std::size_t kMaxGdbPacket = 1u << 18;

bool StartsWith(std::string_view s, std::string_view p) {
    return s.substr(0, p.size()) == p;
}

std::string Brief(std::string_view payload) {
    constexpr std::size_t kMax = 40;
    std::string out;
    for (char c : payload.substr(0, kMax))
        out += (c >= 0x20 && c < 0x7F) ? c : '.';
    if (payload.size() > kMax)
        out += "...";
    return out;
}

// Packets that let the target run; their answer is a stop reply.
bool IsResume(std::string_view p) {
    if (p.empty())
        return false;
    switch (p[0]) {
        case 'c':
        case 'C':
        case 's':
        case 'S':
            return true;
        default:
            break;
    }
    return StartsWith(p, "vCont;") || p == "bc" || p == "bs";
}

// Passed-through packets known to leave memory and registers as they are:
// reads and queries. After any other (writes, breakpoints, monitor
// commands, detach, packets the proxy does not know) the cached memory and
// the task list are dropped.
bool KeepsTarget(std::string_view p) {
    if (p.empty())
        return true;
    switch (p[0]) {
        case 'm':
        case 'x':
        case 'g':
        case 'p':
        case '?':
        case 'H':
        case 'T':
            return true;
        case 'q':
            return !StartsWith(p, "qRcmd");
        default:
            break;
    }
    return p == "vCont?" || p == "vMustReplyEmpty";
}

// The name part of a qSupported feature ("PacketSize=1000" → "PacketSize").
std::string_view FeatureName(std::string_view item) {
    if (auto eq = item.find('='); eq != std::string_view::npos)
        return item.substr(0, eq);
    if (!item.empty() && (item.back() == '+' || item.back() == '-' || item.back() == '?'))
        item.remove_suffix(1);
    return item;
}

// Features about processes, non-stop mode and thread events, which the
// proxy does not translate, and no-ack mode, which it does not offer.
bool IsDroppedFeature(std::string_view name) {
    static constexpr std::string_view kDropped[] = {
        "multiprocess",  "QStartNoAckMode", "QNonStop",       "qXfer:threads:read",
        "QThreadEvents", "fork-events",     "vfork-events",   "exec-events",
        "no-resumed",    "QAgent",          "QThreadOptions",
    };
    for (auto d : kDropped) {
        if (name == d)
            return true;
    }
    return false;
}

std::string FilterFeatures(std::string_view list, std::string_view add) {
    std::string out;
    while (!list.empty()) {
        auto semi = list.find(';');
        std::string_view item = list.substr(0, semi);
        list = semi == std::string_view::npos ? std::string_view{} : list.substr(semi + 1);
        if (item.empty() || IsDroppedFeature(FeatureName(item)))
            continue;
        if (!out.empty())
            out += ';';
        out += item;
    }
    if (!add.empty()) {
        if (!out.empty())
            out += ';';
        out += add;
    }
    return out;
}

// "vCont;s:1f;c" → "vCont;s": only the CPU runs, so the first action (the
// one for the thread gdb resumes) applies to it.
std::string RewriteVCont(std::string_view p) {
    std::string_view actions = p.substr(6);
    std::string_view first = actions.substr(0, actions.find(';'));
    first = first.substr(0, first.find(':'));
    return "vCont;" + std::string(first);
}

// Sorted, with overlapping and touching ranges joined, empty ones dropped.
std::vector<gdb::ByteRange> JoinRanges(std::vector<gdb::ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    std::vector<gdb::ByteRange> out;
    uint64_t lastEnd = 0;
    for (const auto& r : ranges) {
        if (r.size == 0)
            continue;
        uint64_t end = std::min<uint64_t>(uint64_t{r.address} + r.size, uint64_t{1} << 32);
        if (!out.empty() && r.address <= lastEnd) {
            lastEnd = std::max(lastEnd, end);
        } else {
            out.push_back(r);
            lastEnd = end;
        }
        // Sizes up to 0xFFFFFFFF; a range that reaches the very end of the
        // address space keeps its last byte out.
        out.back().size =
            static_cast<uint32_t>(std::min<uint64_t>(lastEnd - out.back().address, 0xFFFFFFFFu));
    }
    return out;
}

std::string Hex2(uint8_t v) {
    static const char* digits = "0123456789abcdef";
    return {digits[v >> 4], digits[v & 15]};
}

// One gdb client, from its connection until it leaves.
class Session {
  public:
    Session(gdb::Socket gdb, const ProxyOptions& options, const ProviderFactory& factory,
            const Logger& log, const std::atomic<bool>& stop)
        : gdb_(std::move(gdb)),
          decoder_(kMaxGdbPacket),
          options_(options),
          factory_(factory),
          log_(log),
          stop_(stop) {}

    void Run();

  private:
    void Log(const std::string& line) const {
        if (log_)
            log_(line);
    }

    // gdb side.
    gdb::Result<std::optional<WireEvent>> NextFromGdb(Millis timeout);
    bool SendToGdb(std::string_view payload);
    bool SendRawToGdb(std::string_view bytes);
    bool ForwardConsole();

    // Packets.
    bool Handle(const std::string& packet);
    bool Forward(const std::string& packet);
    bool ReadMemory(const std::string& packet);
    const gdb::ByteRange* ProgramRange(uint32_t address, uint32_t length) const;
    bool Resume(const std::string& packet);
    bool RunUntilStop();
    bool UpstreamFailed(const gdb::Error& error, std::string_view packet);
    std::string ThreadStop(const std::string& reply);
    std::string Supported(const std::string& request, bool& ok);
    std::string ThreadsXfer(std::string_view args);
    std::string ReadRegisters();
    std::string ReadRegister(std::string_view args);

    // Tasks.
    void Refresh();
    bool SelectedIsSuspended() { return selected_ != 0 && view_.IsSuspended(selected_); }
    void EnsurePlan();
    std::optional<std::vector<std::optional<uint32_t>>> SavedWords(
        uint32_t task, const std::vector<std::string>& names);

    gdb::Socket gdb_;
    gdb::StreamDecoder decoder_;
    const ProxyOptions& options_;
    const ProviderFactory& factory_;
    const Logger& log_;
    const std::atomic<bool>& stop_;

    std::string lastFrame_;
    int resends_ = 0;
    std::optional<Clock::time_point> packetStart_;

    std::optional<gdb::Client> up_;
    std::unique_ptr<gdb::MemoryCache> cache_;
    std::unique_ptr<ThreadProvider> provider_;
    bool warnedRefresh_ = false;

    ThreadView view_;
    bool fresh_ = false;
    uint32_t selected_ = 0;  // Hg thread; 0 = whatever the CPU runs
    bool planned_ = false;
    std::vector<RegisterSlot> plan_;
};

void Session::Run() {
    const auto& up = options_.upstream;
    auto client = gdb::Client::Connect(up.host, up.port, options_.client);
    if (!client) {
        Log("cannot reach the GDB server at " + up.host + ":" + std::to_string(up.port) + ": " +
            client.error().message + "; closing the gdb connection");
        return;
    }
    up_.emplace(std::move(*client));
    cache_ = std::make_unique<gdb::MemoryCache>(*up_);
    if (factory_) {
        auto provider = factory_(*cache_);
        if (provider) {
            provider_ = std::move(*provider);
        } else {
            Log("kernel awareness is off for this session: " + provider.error().message);
        }
    }

    while (!stop_) {
        auto ev = NextFromGdb(kPollInterval);
        if (!ev) {
            Log("gdb disconnected (" + ev.error().message + ")");
            return;
        }
        if (!*ev)
            continue;
        WireEvent& e = **ev;
        switch (e.kind) {
            case WireEvent::Kind::kAck:
                resends_ = 0;
                break;
            case WireEvent::Kind::kNak:
                if (!lastFrame_.empty() && resends_ < kMaxResends) {
                    ++resends_;
                    if (!SendRawToGdb(lastFrame_))
                        return;
                }
                break;
            case WireEvent::Kind::kBadChecksum:
                Log("packet from gdb with a bad checksum; asking for it again");
                if (!SendRawToGdb("-"))
                    return;
                break;
            case WireEvent::Kind::kMalformed:
                Log("malformed packet from gdb (" + e.payload + ")");
                if (!SendRawToGdb("+") || !SendToGdb("E01"))
                    return;
                break;
            case WireEvent::Kind::kPacket:
                if (options_.trace)
                    Log("<- " + Brief(e.payload));
                if (!SendRawToGdb("+"))
                    return;
                if (!Handle(e.payload))
                    return;
                break;
            case WireEvent::Kind::kInterrupt:  // the target is halted already
            case WireEvent::Kind::kNotification:
                break;
        }
    }
}

gdb::Result<std::optional<WireEvent>> Session::NextFromGdb(Millis timeout) {
    auto deadline = Clock::now() + timeout;
    uint8_t buf[4096];
    for (;;) {
        if (decoder_.HasEvent())
            return decoder_.Next();
        auto now = Clock::now();
        if (decoder_.InPacket()) {
            if (!packetStart_) {
                packetStart_ = now;
            } else if (now - *packetStart_ > options_.packetTimeout) {
                Log("dropped a packet from gdb that stayed incomplete for " +
                    std::to_string(options_.packetTimeout.count()) + " ms");
                decoder_.Reset();
                packetStart_.reset();
            }
        } else {
            packetStart_.reset();
        }
        auto left = std::chrono::duration_cast<Millis>(deadline - now);
        if (left.count() < 0)
            return std::optional<WireEvent>{};
        auto n = gdb_.ReceiveSome(buf, std::min(left, kPollInterval));
        if (!n) {
            if (n.error().code != gdb::Errc::kTimeout)
                return n.error();
            if (Clock::now() >= deadline && !decoder_.HasEvent() && !decoder_.InPacket())
                return std::optional<WireEvent>{};
            continue;
        }
        decoder_.Feed(std::span<const uint8_t>(buf, *n));
    }
}

bool Session::SendRawToGdb(std::string_view bytes) {
    auto st = gdb_.SendAll(bytes, options_.sendTimeout);
    if (!st) {
        Log("cannot send to gdb (" + st.error().message + ")");
        return false;
    }
    return true;
}

bool Session::SendToGdb(std::string_view payload) {
    if (options_.trace)
        Log("-> " + Brief(payload));
    lastFrame_ = gdb::EncodePacket(payload);
    resends_ = 0;
    return SendRawToGdb(lastFrame_);
}

bool Session::ForwardConsole() {
    std::string text = up_->TakeConsoleOutput();
    // Keep each 'O' packet well inside any packet size gdb accepts.
    for (std::size_t at = 0; at < text.size(); at += 200) {
        std::string packet = "O";
        packet += gdb::ToHex(std::string_view(text).substr(at, 200));
        if (!SendToGdb(packet))
            return false;
    }
    return true;
}

bool Session::UpstreamFailed(const gdb::Error& error, std::string_view packet) {
    Log("the GDB server failed on '" + Brief(packet) + "': " + error.message +
        "; ending the session");
    (void)SendToGdb("E01");
    return false;
}

void Session::Refresh() {
    if (fresh_)
        return;
    fresh_ = true;
    TaskList list;
    if (provider_) {
        auto r = provider_->Refresh();
        if (r) {
            list = std::move(*r);
            warnedRefresh_ = false;
        } else if (!warnedRefresh_) {
            Log("cannot read the task list: " + r.error().message);
            warnedRefresh_ = true;
        }
    }
    view_ = ThreadView::From(list);
}

void Session::EnsurePlan() {
    if (planned_)
        return;
    planned_ = true;
    gdb::TargetDescription desc = up_->description();
    if (desc.registers.empty())
        desc = DefaultArmDescription();
    std::optional<std::size_t> gBytes;
    if (auto g = up_->ReadAllRegistersHex())
        gBytes = g->size() / 2;
    plan_ = PlanRegisters(desc, gBytes);
}

std::optional<std::vector<std::optional<uint32_t>>> Session::SavedWords(
    uint32_t task, const std::vector<std::string>& names) {
    if (!provider_)
        return std::nullopt;
    auto r = provider_->Registers(task, names);
    if (!r) {
        Log("cannot read the saved registers of task 0x" + gdb::HexU32(task) + ": " +
            r.error().message);
        return std::nullopt;
    }
    if (r->size() != names.size())
        return std::nullopt;
    return std::move(*r);
}

std::string Session::ReadRegisters() {
    EnsurePlan();
    std::vector<std::string> names;
    for (const auto& slot : plan_) {
        if (slot.inG)
            names.insert(names.end(), slot.words.begin(), slot.words.end());
    }
    auto answers = SavedWords(selected_, names);
    std::string hex;
    std::size_t at = 0;
    for (const auto& slot : plan_) {
        if (!slot.inG)
            continue;
        std::span<const std::optional<uint32_t>> mine;
        if (answers)
            mine = std::span(*answers).subspan(at, slot.words.size());
        at += slot.words.size();
        hex += RegisterHex(slot, mine);
    }
    return hex;
}

std::string Session::ReadRegister(std::string_view args) {
    auto regnum = gdb::ParseHexU32(args);
    if (!regnum)
        return "E01";
    EnsurePlan();
    for (const auto& slot : plan_) {
        if (slot.regnum != *regnum)
            continue;
        std::optional<std::vector<std::optional<uint32_t>>> answers;
        if (!slot.words.empty())
            answers = SavedWords(selected_, slot.words);
        std::span<const std::optional<uint32_t>> mine;
        if (answers)
            mine = *answers;
        return RegisterHex(slot, mine);
    }
    return "E01";
}

std::string Session::ThreadStop(const std::string& reply) {
    auto stop = gdb::ParseStopReply(reply);
    if (!stop || stop->kind != gdb::StopReply::Kind::kSignal)
        return reply;  // exits, and what the proxy cannot read, pass as they are
    fresh_ = false;
    Refresh();
    // gdb takes the thread of a stop reply as the server's chosen thread.
    selected_ = 0;
    std::string out = "T";
    out += Hex2(stop->code);
    out += "thread:";
    out += gdb::HexU32(view_.current);
    out += ';';
    for (const auto& [key, value] : stop->pairs) {
        if (key != "thread")
            out += key + ":" + value + ";";
    }
    return out;
}

std::string Session::Supported(const std::string& request, bool& ok) {
    std::string forwarded = "qSupported";
    if (request.size() > 11 && request[10] == ':')
        forwarded += ":" + FilterFeatures(std::string_view(request).substr(11), "");
    auto reply = up_->Transact(forwarded);
    if (!reply) {
        ok = UpstreamFailed(reply.error(), request);
        return {};
    }
    ok = true;
    return FilterFeatures(*reply, "qXfer:threads:read+");
}

std::string Session::ThreadsXfer(std::string_view args) {
    // args: "read::OFFSET,LENGTH"
    if (!StartsWith(args, "read::"))
        return "E00";
    args.remove_prefix(6);
    auto comma = args.find(',');
    if (comma == std::string_view::npos)
        return "E00";
    auto offset = gdb::ParseHexU32(args.substr(0, comma));
    auto length = gdb::ParseHexU32(args.substr(comma + 1));
    if (!offset || !length)
        return "E00";
    Refresh();
    std::string xml = view_.ThreadsXml();
    if (*offset >= xml.size())
        return "l";
    std::string part = xml.substr(*offset, *length);
    return (*offset + part.size() >= xml.size() ? "l" : "m") + part;
}

bool Session::Forward(const std::string& packet) {
    auto reply = up_->Transact(packet);
    if (!reply)
        return UpstreamFailed(reply.error(), packet);
    if (StartsWith(packet, "qRcmd") && !ForwardConsole())
        return false;
    if (!KeepsTarget(packet)) {
        fresh_ = false;
        cache_->Invalidate();
    }
    if (packet == "?")
        return SendToGdb(ThreadStop(*reply));
    return SendToGdb(*reply);
}

const gdb::ByteRange* Session::ProgramRange(uint32_t address, uint32_t length) const {
    const uint64_t end = uint64_t{address} + length;
    for (const auto& r : options_.programRanges) {
        if (address >= r.address && end <= uint64_t{r.address} + r.size)
            return &r;
    }
    return nullptr;
}

// gdb's "m ADDR,LENGTH". Inside the program's memory it comes from the
// cache, whose misses are fetched widened (but not past the program's
// range) and pipelined, and which the kernel awareness has mostly filled
// already. Anything the cache cannot deliver whole, an unreadable byte
// included, goes upstream as it is, so gdb sees the server's own answer.
bool Session::ReadMemory(const std::string& p) {
    std::string_view args = std::string_view(p).substr(1);
    auto comma = args.find(',');
    std::optional<uint32_t> address, length;
    if (comma != std::string_view::npos) {
        address = gdb::ParseHexU32(args.substr(0, comma));
        length = gdb::ParseHexU32(args.substr(comma + 1));
    }
    const gdb::ByteRange* range = address && length && *length > 0 && *length <= up_->memoryChunk()
                                      ? ProgramRange(*address, *length)
                                      : nullptr;
    if (!range)
        return Forward(p);
    std::vector<uint8_t> bytes(*length);
    auto n = cache_->ReadWithin(*address, bytes, *range);
    if (!n && !up_->connected())
        return UpstreamFailed(n.error(), p);
    if (!n || *n < bytes.size())
        return Forward(p);
    return SendToGdb(gdb::ToHex(bytes));
}

bool Session::Resume(const std::string& packet) {
    std::string out = StartsWith(packet, "vCont;") ? RewriteVCont(packet) : packet;
    fresh_ = false;
    if (auto st = up_->SendPacket(out); !st)
        return UpstreamFailed(st.error(), packet);
    return RunUntilStop();
}

bool Session::RunUntilStop() {
    std::optional<Clock::time_point> interruptedAt;
    while (!stop_) {
        auto stop = up_->WaitForStop(kRunningPoll);
        if (!stop) {
            Log("lost the GDB server while the target ran: " + stop.error().message +
                "; ending the session");
            return false;
        }
        if (!ForwardConsole())
            return false;
        if (*stop) {
            const auto& s = **stop;
            std::string reply;
            if (s.kind == gdb::StopReply::Kind::kSignal) {
                reply = "T" + Hex2(s.code);
                for (const auto& [k, v] : s.pairs)
                    reply += k + ":" + v + ";";
            } else {
                reply = (s.kind == gdb::StopReply::Kind::kExited ? "W" : "X") + Hex2(s.code);
            }
            return SendToGdb(ThreadStop(reply));
        }
        auto ev = NextFromGdb(Millis(0));
        if (!ev) {
            Log("gdb disconnected while the target ran (" + ev.error().message +
                "); the target keeps running");
            return false;
        }
        if (*ev) {
            auto kind = (*ev)->kind;
            bool interrupt = kind == WireEvent::Kind::kInterrupt ||
                             (kind == WireEvent::Kind::kPacket && (*ev)->payload == "vCtrlC");
            if (kind == WireEvent::Kind::kPacket && !SendRawToGdb("+"))
                return false;
            if (interrupt && !interruptedAt) {
                if (auto st = up_->SendInterrupt(); !st) {
                    Log("cannot interrupt the target: " + st.error().message);
                    return false;
                }
                interruptedAt = Clock::now();
            } else if (kind == WireEvent::Kind::kPacket) {
                Log("ignored '" + Brief((*ev)->payload) + "' from gdb while the target runs");
            }
        }
        if (interruptedAt && Clock::now() - *interruptedAt > options_.haltTimeout) {
            Log("the target did not stop within " + std::to_string(options_.haltTimeout.count()) +
                " ms of the interrupt; ending the session");
            return false;
        }
    }
    return false;
}

bool Session::Handle(const std::string& p) {
    if (IsResume(p))
        return Resume(p);
    if (StartsWith(p, "qSupported")) {
        bool ok = false;
        std::string reply = Supported(p, ok);
        return ok && SendToGdb(reply);
    }
    if (p == "QStartNoAckMode" || StartsWith(p, "QNonStop") || StartsWith(p, "QThreadEvents"))
        return SendToGdb("");
    if (p == "vCtrlC")
        return SendToGdb("OK");
    if (p == "qfThreadInfo") {
        Refresh();
        return SendToGdb(view_.ThreadInfoReply());
    }
    if (p == "qsThreadInfo")
        return SendToGdb("l");
    if (p == "qC") {
        Refresh();
        return SendToGdb("QC" + gdb::HexU32(view_.current));
    }
    if (StartsWith(p, "qXfer:threads:"))
        return SendToGdb(ThreadsXfer(std::string_view(p).substr(14)));
    if (StartsWith(p, "qThreadExtraInfo,")) {
        Refresh();
        auto id = ParseThreadId(std::string_view(p).substr(17));
        const TaskThread* t = id && id->kind == ThreadId::Kind::kId ? view_.Find(id->id) : nullptr;
        if (!t)
            return SendToGdb("E01");
        std::string text = view_.ExtraInfo(*t);
        text = text.empty() ? t->name : t->name + ": " + text;
        // gdb prints this text as it is in "info threads": the name's
        // bytes are the target's, so none may reach its terminal raw.
        return SendToGdb(gdb::ToHex(std::string_view(TerminalSafe(text))));
    }
    if (p.size() > 1 && p[0] == 'T') {
        Refresh();
        auto id = ParseThreadId(std::string_view(p).substr(1));
        bool alive = id && id->kind == ThreadId::Kind::kId && view_.Find(id->id) != nullptr;
        return SendToGdb(alive ? "OK" : "E01");
    }
    if (p.size() > 1 && p[0] == 'H' && (p[1] == 'g' || p[1] == 'c')) {
        Refresh();
        auto id = ParseThreadId(std::string_view(p).substr(2));
        if (!id)
            return SendToGdb("E01");
        if (p[1] == 'c')
            return SendToGdb("OK");  // only the CPU runs: every thread resumes it
        if (id->kind != ThreadId::Kind::kId) {
            selected_ = 0;
            return SendToGdb("OK");
        }
        if (!view_.Find(id->id))
            return SendToGdb("E01");
        selected_ = id->id;
        return SendToGdb("OK");
    }
    if (p == "g" || p[0] == 'p' || p[0] == 'G' || p[0] == 'P') {
        Refresh();
        if (selected_ != 0 && !view_.Find(selected_))
            return SendToGdb("E01");  // the task is gone since gdb chose it
        if (SelectedIsSuspended()) {
            if (p[0] == 'G' || p[0] == 'P') {
                Log("refused a register write to suspended task 0x" + gdb::HexU32(selected_));
                return SendToGdb("E01");
            }
            return SendToGdb(p == "g" ? ReadRegisters()
                                      : ReadRegister(std::string_view(p).substr(1)));
        }
        return Forward(p);
    }
    if (p == "k" || StartsWith(p, "vKill")) {
        if (auto st = up_->SendPacket(p); !st)
            Log("the GDB server failed on kill: " + st.error().message);
        if (p != "k")
            (void)SendToGdb("OK");
        Log("gdb killed the target; ending the session");
        return false;
    }
    if (p[0] == 'm')
        return ReadMemory(p);
    if (p[0] == 'R') {
        if (auto st = up_->SendPacket(p); !st)
            return UpstreamFailed(st.error(), p);
        fresh_ = false;
        return true;
    }
    return Forward(p);
}

}  // namespace

gdb::Result<Proxy> Proxy::Listen(ProxyOptions options, ProviderFactory factory, Logger log) {
    if (options.upstream.host.empty() || options.upstream.port == 0) {
        return gdb::MakeError(gdb::Errc::kInvalidArgument, "no upstream GDB server given");
    }
    auto listener = gdb::Listener::Listen(options.listenHost, options.listenPort);
    if (!listener) {
        return gdb::MakeError(listener.error().code, "cannot listen on " + options.listenHost +
                                                         ":" + std::to_string(options.listenPort) +
                                                         ": " + listener.error().message);
    }
    options.programRanges = JoinRanges(std::move(options.programRanges));
    return Proxy(std::move(*listener), std::move(options), std::move(factory), std::move(log));
}

bool Proxy::ServeOne(Millis timeout, const std::atomic<bool>& stop) {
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

void Proxy::Serve(const std::atomic<bool>& stop) {
    while (!stop)
        (void)ServeOne(kPollInterval, stop);
}

}  // namespace velto::proxy
