// SPDX-License-Identifier: Apache-2.0
// lldb's extensions of the protocol: it learns thread names from the stop
// information of each thread (qThreadStopInfo, jThreadsInfo) rather than
// from qXfer:threads, and it reads 'x' digits in a register reply as a
// value, so it is told of an unavailable register with an error reply.
#include "host/gdb/codec.h"
#include "host/proxy/features.h"
#include "host/proxy/session.h"

namespace velto::proxy {
namespace {

// A JSON string of text the thread view made safe (well-formed UTF-8, no
// control bytes): only the quote and the backslash need escaping.
std::string JsonString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// What lldb's thread list shows of a task beside its name: its state and
// priority, as the queue the thread is on (lldb's one field for what a
// thread waits on); empty when the view has neither.
std::string QueueText(const TaskThread& t) {
    if (t.status.empty() && t.priority.empty())
        return {};
    if (t.priority.empty())
        return t.status;
    return (t.status.empty() ? "" : t.status + ", ") + "priority " + t.priority;
}

}  // namespace

// The signal the thread stopped with: the CPU's stop for the thread it
// runs, none for the others (they stopped because the CPU did).
uint8_t Session::StopSignal(uint32_t thread) const {
    const auto& stop = up_->lastStop();
    if (thread != threads_.view.current || !stop || stop->kind != gdb::StopReply::Kind::kSignal)
        return 0;
    return stop->code;
}

bool Session::ClientIsLldb(const std::string&) {
    lldbClient_ = true;
    plan_ = {};            // its registers are those of lldb's description
    return SendToGdb("");  // no thread suffixes: lldb selects threads with Hg
}

// "qThreadStopInfo<tid>": a stop reply for that thread, with its name, its
// state and its priority.
bool Session::ThreadStopInfo(const std::string& packet) {
    Refresh();
    auto id = gdb::ParseHexU32(std::string_view(packet).substr(15));
    const TaskThread* t = id ? threads_.view.Find(*id) : nullptr;
    if (!t)
        return SendToGdb("E01");
    std::string reply = "T" + Hex2(StopSignal(t->id)) + "thread:" + gdb::HexU32(t->id) + ";";
    if (!t->name.empty())
        reply += "hexname:" + HexBytes(std::string_view(t->name)) + ";";
    if (const std::string queue = QueueText(*t); !queue.empty())
        reply += "qname:" + HexBytes(std::string_view(queue)) + ";qkind:serial;";
    return SendToGdb(reply);
}

// "jThreadsInfo": the same for every thread, as a JSON array (thread ids
// in decimal, as JSON numbers are).
bool Session::ThreadsInfo(const std::string&) {
    Refresh();
    std::string json = "[";
    for (const TaskThread& t : threads_.view.threads) {
        if (json.size() > 1)
            json += ',';
        json +=
            "{\"tid\":" + std::to_string(t.id) + ",\"signal\":" + std::to_string(StopSignal(t.id));
        if (!t.name.empty())
            json += ",\"name\":" + JsonString(t.name);
        if (const std::string queue = QueueText(t); !queue.empty())
            json += ",\"qname\":" + JsonString(queue) + ",\"qkind\":\"serial\"";
        json += '}';
    }
    return SendToGdb(json + "]");
}

// lldb asks qProcessInfo for the process id and, when the server has no
// answer, takes the thread of qC for it: "Process 536871216" would be the
// running task's id. A bare-metal target is one process, 1 (as QEMU's
// multiprocess thread ids say); what an upstream answers itself is kept.
bool Session::ProcessInfo(const std::string& packet) {
    auto reply = up_->Transact(packet);
    if (!reply)
        return UpstreamFailed(reply.error(), packet);
    if (reply->empty() || gdb::ErrorReplyCode(*reply))
        return SendToGdb("pid:1;");
    return SendToGdb(*reply);
}

gdb::TargetDescription Session::ClientDescription() const {
    return lldbClient_ ? WithSingles(up_->description()) : up_->description();
}

std::optional<std::string> Session::LldbTargetXml() const {
    if (!lldbClient_)
        return std::nullopt;
    const gdb::TargetDescription described = ClientDescription();
    if (described.registers.size() == up_->description().registers.size())
        return std::nullopt;
    return gdb::TargetXml(described);
}

// A 'p' or 'P' of a single register lldb's description adds, for the
// running task: the low (even) or high (odd) half of the CPU's double
// register, read from the upstream, and written back whole.
std::optional<bool> Session::RunningSingle(const std::string& p) {
    const gdb::TargetDescription& upstream = up_->description();
    if (!lldbClient_ || upstream.registers.empty() || (p[0] != 'p' && p[0] != 'P'))
        return std::nullopt;
    const auto regnum = gdb::ParseHexU32(std::string_view(p).substr(1, p.find('=') - 1));
    const uint32_t first = upstream.registers.back().regnum + 1;
    if (!regnum || *regnum < first || *regnum - first >= 32 ||
        ClientDescription().FindRegnum(*regnum) == nullptr)
        return std::nullopt;
    const uint32_t n = *regnum - first;
    const gdb::RegisterInfo* pair = upstream.Find("d" + std::to_string(n / 2));
    if (pair == nullptr)
        return std::nullopt;
    const std::string read = "p" + gdb::HexU32(pair->regnum);
    auto reply = stops_->Timed([&] { return up_->Transact(read); });
    if (!reply)
        return UpstreamFailed(reply.error(), p);
    if (reply->size() != 16 ||
        reply->find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        return SendToGdb(reply->starts_with('E') ? *reply : "E0e");  // lldb: unavailable
    const std::size_t at = n % 2 == 0 ? 0 : 8;  // little-endian: the even one is the low half
    if (p[0] == 'p')
        return SendToGdb(reply->substr(at, 8));
    const std::string value = p.substr(p.find('=') + 1);
    if (value.size() != 8)
        return SendToGdb("E01");
    return Forward("P" + gdb::HexU32(pair->regnum) + "=" + reply->replace(at, 8, value));
}

}  // namespace velto::proxy
