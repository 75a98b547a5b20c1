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

}  // namespace velto::proxy
