// SPDX-License-Identifier: Apache-2.0
// The thread packets: the kernel's tasks as gdb's threads.
#include <algorithm>

#include "host/gdb/codec.h"
#include "host/proxy/features.h"
#include "host/proxy/saved_frames.h"
#include "host/proxy/session.h"
#include "host/text_escape.h"

namespace velto::proxy {

void Session::Refresh() {
    if (threads_.ViewIsOf(up_->generation()))
        return;
    TaskList list;
    if (provider_) {
        auto r = provider_->Refresh();
        TrustReadOnly();
        if (r) {
            list = std::move(*r);
            threads_.warnedRefresh = false;
        } else if (!threads_.warnedRefresh) {
            Log("cannot read the task list: " + r.error().message);
            threads_.warnedRefresh = true;
        }
    }
    threads_.view = ThreadView::From(list);
    threads_.viewGeneration = up_->generation();
}

void Session::PrefetchFrames() {
    if (threads_.framesGeneration == up_->generation())
        return;
    threads_.framesGeneration = up_->generation();
    // gdb asks one suspended thread's registers when it shows its frame,
    // and then usually every other's (info threads, an IDE's thread
    // view): the saved frames, exactly, in one go; what lies above them
    // only a backtrace reads. gdb lists the threads at every stop, so the
    // walk itself does not fetch them.
    if (!provider_)
        return;
    if (auto st = FetchSavedFrames(*cache_, threads_.view.threads, threads_.view.current,
                                   provider_->SavedFrame(), memory_, meter_.Model());
        !st)
        Log("cannot fetch the tasks' saved frames: " + st.error().message);
}

void Session::PrefetchCallers(uint32_t address, uint32_t length) {
    if (!threads_.ViewIsOf(up_->generation()))
        return;
    if (threads_.callersGeneration != up_->generation()) {
        threads_.callersGeneration = up_->generation();
        threads_.callersFetched.clear();
        threads_.callersReaders.clear();
    }
    // What a backtrace reads above the saved frame: the callers' frame
    // records and return addresses. The read lies in the stack of the
    // suspended task whose stack pointer is the nearest below it.
    constexpr uint32_t kCallers = 256;
    constexpr uint32_t kStretches = 16;  // as deep as callers are looked for
    const uint32_t frame = provider_ ? provider_->SavedFrame().basic : 0;
    const TaskThread* in = nullptr;
    for (const TaskThread& t : threads_.view.threads) {
        if (t.stackPointer != 0 && t.id != threads_.view.current && address >= t.stackPointer &&
            (in == nullptr || t.stackPointer > in->stackPointer))
            in = &t;
    }
    if (in == nullptr || uint64_t{address} + length <= uint64_t{in->stackPointer} + frame)
        return;
    const uint32_t stretch = (address - in->stackPointer) / kCallers;
    if (stretch >= kStretches)
        return;
    // The first stretch comes for every task at once: each backtrace
    // reads there. A deeper one only once a third task reads in it, as
    // `thread apply all bt` does task after task: a few tasks' deep stacks
    // cost no one else's.
    constexpr std::size_t kReaders = 3;
    if (threads_.callersFetched.contains(stretch))
        return;
    if (stretch > 0) {
        std::vector<uint32_t>& readers = threads_.callersReaders[stretch];
        if (std::find(readers.begin(), readers.end(), in->id) == readers.end())
            readers.push_back(in->id);
        if (readers.size() < kReaders)
            return;
    }
    threads_.callersFetched.insert(stretch);
    std::vector<ByteRange> ranges;
    for (const TaskThread& t : threads_.view.threads) {
        if (t.stackPointer == 0 || t.id == threads_.view.current)
            continue;
        const ByteRange* range = ProgramRange(t.stackPointer, 1);
        const uint64_t begin = uint64_t{t.stackPointer} + uint64_t{stretch} * kCallers;
        if (range == nullptr || begin >= range->End())
            continue;
        const uint64_t end = std::min<uint64_t>(begin + kCallers, range->End());
        ranges.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end - begin)});
    }
    // One round trip for every task's (the cache's pipelining limits that
    // per batch).
    if (auto st = cache_->Prefetch(ranges, std::max<std::size_t>(ranges.size(), 1)); !st)
        Log("cannot fetch the stacks above the tasks' saved frames: " + st.error().message);
}

uint32_t Session::RunningThread() {
    if (auto known = threads_.KnownRunning(up_->generation()))
        return *known;
    if (provider_) {
        auto current = provider_->CurrentTask();
        TrustReadOnly();
        if (current && CanNameThread(*current)) {
            threads_.running = std::make_pair(up_->generation(), *current);
            return *current;
        }
    }
    // No task runs (or it cannot be told alone): the walk decides which
    // thread stands for the CPU.
    Refresh();
    return threads_.view.current;
}

std::string Session::ThreadStop(const gdb::StopReply& stop) {
    if (stop.kind != gdb::StopReply::Kind::kSignal)
        return (stop.kind == gdb::StopReply::Kind::kExited ? "W" : "X") + Hex2(stop.code);
    AtStop();
    // gdb takes the thread of a stop reply as the server's chosen thread.
    const uint32_t thread = ReportedThread();
    threads_.selected =
        options_.cpuRegistersUnknown && thread != threads_.view.current ? thread : 0;
    std::string out = "T";
    out += Hex2(stop.code);
    out += "thread:";
    out += gdb::HexU32(thread);
    out += ';';
    for (const auto& [key, value] : stop.pairs) {
        if (key != "thread")
            out += key + ":" + value + ";";
    }
    return out;
}

uint32_t Session::ReportedThread() {
    if (!options_.cpuRegistersUnknown)
        return RunningThread();
    // gdb cannot connect to a thread without a PC: name a suspended task.
    Refresh();
    for (const TaskThread& t : threads_.view.threads) {
        if (threads_.view.IsSuspended(t.id))
            return t.id;
    }
    return threads_.view.current;
}

// Only the CPU steps, and it steps the task it runs: gdb's step of another
// task's thread would move that one and report a stop of the other. Such a
// step never reaches the target, which stays as it was; gdb is told why and
// how to reach the task, and gets a stop of the thread it stepped, where it
// was, with no signal ("Thread N stopped"). lldb would take that stop for
// a step not done yet and ask again: it is told the stop's reason.
std::optional<bool> Session::RefuseStep(const std::string& packet) {
    const auto stepped = SteppedThread(packet, threads_.resumed);
    if (!stepped || !provider_ || !options_.upstream.runs)
        return std::nullopt;
    const uint32_t running = RunningThread();
    if (*stepped == running)
        return std::nullopt;
    Refresh();
    const auto named = [&](uint32_t id) {
        const TaskThread* t = threads_.view.Find(id);
        std::string text = t && !t->name.empty() ? "\"" + t->name + "\" " : std::string();
        return text + "(thread 0x" + gdb::HexU32(id) + ")";
    };
    const TaskThread* task = threads_.view.Find(*stepped);
    const std::string name = task && !task->name.empty() ? task->name : "that task";
    Log("refused gdb's step of thread 0x" + gdb::HexU32(*stepped) +
        ", which the CPU does not run (it runs 0x" + gdb::HexU32(running) + ")");
    // The view's names are safe for a terminal already.
    const std::string why =
        "velto gdbserver: cannot step " + named(*stepped) +
        ": it is not running, and a step moves the task the CPU runs, " + named(running) +
        ". To stop in " + name +
        ", set a breakpoint in its code and continue; to step the running task, select its "
        "thread.";
    std::string stop = "T00thread:" + gdb::HexU32(*stepped) + ";";
    if (lldbClient_)
        stop += "reason:exception;description:" + HexBytes(std::string_view(why)) + ";";
    return SendConsole(why + "\n") && SendToGdb(stop);
}

bool Session::HaltReason(const std::string& packet) {
    auto reply = up_->Transact(packet);
    if (!reply)
        return UpstreamFailed(reply.error(), packet);
    // A signal stop names the running task; exits, and what the proxy
    // cannot read, pass as they are.
    auto stop = gdb::ParseStopReply(*reply);
    if (!stop || stop->kind != gdb::StopReply::Kind::kSignal)
        return SendToGdb(*reply);
    return SendToGdb(ThreadStop(*stop));
}

bool Session::ThreadInfo(const std::string&) {
    Refresh();
    return SendToGdb(threads_.view.ThreadInfoReply());
}

bool Session::ThreadInfoMore(const std::string&) {
    return SendToGdb("l");
}

bool Session::CurrentThread(const std::string& packet) {
    const uint32_t thread = ReportedThread();
    if (!up_->connected())
        return RefreshTasks(packet);  // says the link broke
    return SendToGdb("QC" + gdb::HexU32(thread));
}

// "qXfer:threads:read::OFFSET,LENGTH"
bool Session::ThreadsXfer(const std::string& packet) {
    std::string_view args = std::string_view(packet).substr(14);
    if (!args.starts_with("read::"))
        return SendToGdb("E00");
    args.remove_prefix(6);
    const auto range = gdb::ParseAddressLength(args);
    if (!range)
        return SendToGdb("E00");
    Refresh();
    return SendToGdb(gdb::XferPart(threads_.view.ThreadsXml(), range->first, range->second));
}

bool Session::ExtraInfo(const std::string& packet) {
    Refresh();
    auto id = ParseThreadId(std::string_view(packet).substr(17));
    const TaskThread* t =
        id && id->kind == ThreadId::Kind::kId ? threads_.view.Find(id->id) : nullptr;
    if (!t)
        return SendToGdb("E01");
    std::string text = threads_.view.ExtraInfo(*t);
    text = text.empty() ? t->name : t->name + ": " + text;
    // gdb prints this text as it is in "info threads"; the view's texts are
    // already safe for a terminal.
    return SendToGdb(HexBytes(std::string_view(text)));
}

bool Session::ThreadAlive(const std::string& packet) {
    if (packet.size() < 2)
        return Forward(packet);
    Refresh();
    auto id = ParseThreadId(std::string_view(packet).substr(1));
    bool alive = id && id->kind == ThreadId::Kind::kId && threads_.view.Find(id->id) != nullptr;
    return SendToGdb(alive ? "OK" : "E01");
}

bool Session::SelectThread(const std::string& packet) {
    auto id = ParseThreadId(std::string_view(packet).substr(2));
    if (!id)
        return SendToGdb("E01");
    if (packet[1] == 'c') {
        // Only the CPU runs: every thread resumes it (a step is another
        // matter, see Resume).
        threads_.resumed = id->kind == ThreadId::Kind::kId ? id->id : 0;
        return SendToGdb("OK");
    }
    if (id->kind != ThreadId::Kind::kId) {
        threads_.selected = 0;
        return SendToGdb("OK");
    }
    if (auto running = threads_.KnownRunning(up_->generation()); running && id->id == *running) {
        threads_.selected = id->id;  // the running task needs no walk
        return SendToGdb("OK");
    }
    if (!RefreshTasks(packet))
        return false;
    if (!threads_.view.Find(id->id))
        return SendToGdb("E01");
    threads_.selected = id->id;
    return SendToGdb("OK");
}

}  // namespace velto::proxy
