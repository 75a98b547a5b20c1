// SPDX-License-Identifier: Apache-2.0
// One gdb client of the proxy, from its connection until it leaves: the
// packets from gdb are dispatched through one table (session.cpp) to the
// handlers of their concern:
//   - session_threads.cpp: the thread list, thread selection and the stop
//     replies that name the running task;
//   - session_registers.cpp: register packets, answered from a suspended
//     task's saved frame in the layout of the target description;
//   - session_memory.cpp: memory reads served from the session's cache;
//   - session_run.cpp: resumes, interrupts, reset, kill and detach;
//   - session_monitor.cpp: `monitor velto ...`, the task window and saved
//     registers as text;
//   - session_lldb.cpp: lldb's thread stop information;
//   - everything else is forwarded upstream as it is (features.h filters
//     what gdb and the upstream negotiate).
// The task list is read when gdb first needs it after the target changed
// (the client's generation tells), and then kept: what the session keeps
// between packets has its own small types (session_state.h).
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/gdb/client.h"
#include "host/gdb/link_model.h"
#include "host/gdb/memory_cache.h"
#include "host/gdb/readonly_overlay.h"
#include "host/gdb/stop_reads.h"
#include "host/gdb/transport.h"
#include "host/proxy/proxy.h"
#include "host/proxy/session_state.h"
#include "host/proxy/thread_view.h"

namespace velto::proxy {

class Session {
  public:
    // idle is called several times a second while the session waits (the
    // proxy refuses other clients meanwhile).
    Session(gdb::Stream gdb, const ProxyOptions& options, const ProviderFactory& factory,
            const DiagnosticSink& log, const std::atomic<bool>& stop,
            std::function<void()> idle = {});

    void Run();

    // A handler of one kind of packet: false ends the session.
    using Handler = bool (Session::*)(const std::string& packet);

  private:
    friend struct RouteTable;  // the dispatch table names the handlers

    void Log(const std::string& line) const {
        if (log_)
            log_(line);
    }

    // gdb side (session.cpp).
    std::optional<gdb::WireEvent> FirstPacket();
    // The upstream GDB server options_.upstream makes, and the session's
    // cache and provider over it; false (gdb told why) when
    // it cannot be reached.
    bool ConnectUpstream();
    // Sends a last reply, and waits a moment for gdb to close.
    void Farewell(std::string_view reply);
    bool Dispatch(gdb::WireEvent& event);
    Result<std::optional<gdb::WireEvent>> NextFromGdb(gdb::Millis timeout);
    bool SendToGdb(std::string_view payload);
    bool ForwardConsole();
    bool SendConsole(std::string_view text);  // as 'O' packets
    // The session's warnings that gdb has not been shown yet, as console
    // output (gdb prints it while it waits for a stop or a monitor command,
    // and at its connection, in the reply to qTStatus).
    bool SendWarnings();
    // gdb asks qTStatus once as it connects: the tasks are read, and what
    // they gave to warn of goes to gdb's console before the reply.
    bool TraceStatus(const std::string& packet);
    bool Handle(const std::string& packet);
    // Tells gdb the upstream failed and ends the session (false).
    bool UpstreamFailed(const Error& error, std::string_view packet);
    // Reads the task list if the target may have changed; false (the
    // session ends) when that lost the upstream.
    bool RefreshTasks(const std::string& packet);

    // What is read and from where (session_stops.cpp).
    // The cache over the upstream, the program's read-only contents over
    // it, the plan of every stop's reads; the link measured.
    void SetUpMemory();
    void MeasureLink();
    // Once a session: when the link makes a reply of a whole packet take
    // over a second, gdb (which waits 2 s by default) is told the
    // `set remotetimeout` to type.
    void NoteSlowLink();
    // At a stop, before anything is read: what the last stop read, at once.
    void AtStop();
    // Serves the program's read-only contents once the provider found
    // that the target holds them.
    void TrustReadOnly();
    // What the read-only checks found: logged, a difference also told to
    // gdb's console (with the next warnings).
    void TakeReadOnlyFindings();

    // Packets passed on as they are; those of a feature the upstream did
    // not offer are answered here as not supported (features.h).
    bool Forward(const std::string& packet);
    bool Supported(const std::string& packet);
    bool NotOffered(const std::string& packet);
    // QStartNoAckMode: no acknowledgements with gdb from the reply on.
    bool StartNoAck(const std::string& packet);
    // "vCont?", answered with what the upstream said at connect.
    bool VContQuery(const std::string& packet);
    // The target description, served from the documents read at connect
    // (lldb's target.xml as LldbTargetXml makes it); target.xml names the
    // OS ABI of a bare-metal target where the upstream names none.
    bool FeaturesXfer(const std::string& packet);
    bool CtrlC(const std::string& packet);

    // Threads (session_threads.cpp).
    // Walks the task list once per stop.
    void Refresh();
    // Fetches every suspended task's saved frame and the stack above it in
    // a few round trips, once per stop, when gdb first asks for one.
    void PrefetchFrames();
    // When gdb reads the stack just above a suspended task's saved frame
    // (a backtrace), fetches that of every suspended task, once per stop.
    void PrefetchCallers(uint32_t address, uint32_t length);
    // The thread the CPU runs: the running task read alone (a stop needs
    // no more), or the walk's view when no task runs.
    uint32_t RunningThread();
    // gdb's stop reply for a stop of the CPU, naming the reported thread:
    // a signal stop as 'T' with the thread, an exit as 'W'/'X'.
    std::string ThreadStop(const gdb::StopReply& stop);
    // The thread stop replies and qC name: what the CPU runs, unless the
    // CPU's registers are unknown.
    uint32_t ReportedThread();
    bool HaltReason(const std::string& packet);
    bool ThreadInfo(const std::string& packet);
    bool ThreadInfoMore(const std::string& packet);
    bool CurrentThread(const std::string& packet);
    bool ThreadsXfer(const std::string& packet);
    bool ExtraInfo(const std::string& packet);
    bool ThreadAlive(const std::string& packet);
    bool SelectThread(const std::string& packet);

    // Registers (session_registers.cpp).
    bool Registers(const std::string& packet);
    // The reply to a 'p', 'P' or 'G' that is not passed on: a register the
    // description does not hold, a register block of the wrong size.
    std::optional<std::string> RefuseRegisterPacket(const std::string& packet);
    void EnsurePlan();
    std::optional<std::vector<std::optional<uint32_t>>> SavedWords(
        uint32_t task, const std::vector<std::string>& names);
    std::string ReadRegisters();
    std::string ReadRegister(std::string_view args);
    // The register words of the selected thread by kernel name: a
    // suspended task's saved frame, or the running task's registers before
    // the exception of the fault the CPU is in.
    std::optional<std::vector<std::optional<uint32_t>>> ThreadWords(
        const std::vector<std::string>& names);

    // The CPU's MSP at this stop, read once; none when the server has none.
    std::optional<uint32_t> CpuMsp();

    // Faults (session_fault.cpp): the fault this stop is in, read once per
    // stop; none without fault awareness or when it cannot be read.
    const FaultView* FaultAtStop();
    // The running task shows the registers before a fault's exception.
    bool RunningInFault();

    // lldb's extensions (session_lldb.cpp).
    bool ClientIsLldb(const std::string& packet);
    bool ThreadStopInfo(const std::string& packet);
    bool ThreadsInfo(const std::string& packet);
    bool ProcessInfo(const std::string& packet);
    uint8_t StopSignal(uint32_t thread) const;
    // The description the client works with: the upstream's, and for lldb
    // the single registers it does not derive (thread_view.h).
    gdb::TargetDescription ClientDescription() const;
    // lldb's target.xml, made here as one document when its description
    // adds registers; none otherwise (the upstream's documents serve).
    std::optional<std::string> LldbTargetXml() const;
    // The running task's single register of lldb's description, from the
    // CPU's double one; none for every other packet.
    std::optional<bool> RunningSingle(const std::string& packet);

    // Memory (session_memory.cpp).
    bool ReadMemory(const std::string& packet);
    // 'm' upstream as it is; an error reply is kept for the rest of the stop.
    bool ForwardRead(const std::string& packet);
    const ByteRange* ProgramRange(uint32_t address, uint32_t length) const;
    // The lowest of the program's ranges that holds no read-only contents
    // (its RAM); none when every range does.
    const ByteRange* ProgramRam() const;
    // The memory map of the upstream when it has one (RAM, ROM, flash),
    // else the program's loadable segments.
    void LoadMemoryMap();

    // gdb's `monitor velto ...` (session_monitor.cpp); other monitor
    // commands are forwarded.
    bool Monitor(const std::string& packet);
    // `monitor velto why`.
    Result<std::string> Why();

    // Run control (session_run.cpp).
    bool Resume(const std::string& packet);
    // The proxy stops with gdb still here: a halted target is resumed (or
    // kept halted, as the options ask), and the log says which.
    void LetGo();
    // gdb's answer to the target's File-I/O request, which lets it go on;
    // refused when no request waits for one.
    bool FileIoReply(const std::string& packet);
    bool RunUntilStop();
    // A step of a thread the CPU does not run is refused: gdb is told why
    // and gets a stop where it was (the result is the session's, as a
    // handler's). None for a resume that may go on.
    std::optional<bool> RefuseStep(const std::string& packet);
    // After gdb's own interrupt (never a breakpoint, watchpoint or step):
    // a Cortex-M halted in an exception handler on a stub that shows no
    // PSP (QEMU's) is stepped out to thread mode, bounded by
    // kStepOutTime and kStepOutSteps; what gdb's console is to be told
    // when the bound ran out first ("" when nothing is to be said).
    std::string StepToThreadMode();
    bool Detach(const std::string& packet);
    bool Kill(const std::string& packet);
    Result<std::string> DetachUpstream(const std::string& packet);
    bool Extended(const std::string& packet);
    bool Restart(const std::string& packet);

    gdb::Transport gdb_;
    const ProxyOptions& options_;
    const ProviderFactory& factory_;
    const DiagnosticSink& log_;
    const std::atomic<bool>& stop_;
    std::function<void()> idle_;

    std::optional<gdb::Clock::time_point> packetStart_;
    gdb::Deadline nextIdle_{};  // when idle_ is called next

    std::optional<gdb::Client> up_;
    std::unique_ptr<gdb::MemoryCache> cache_;
    std::unique_ptr<gdb::ReadOnlyOverlay> readOnly_;  // over cache_; what the provider reads
    gdb::LinkMeter meter_;
    std::unique_ptr<gdb::StopReads> stops_;
    // The CPU's 'g' reply read with the stop's batch: (generation, reply).
    std::optional<std::pair<uint64_t, std::string>> cpuRegisters_;
    std::unique_ptr<ThreadProvider> provider_;
    std::size_t warningsSent_ = 0;  // of the provider's warnings
    std::string notes_;             // the session's own, for gdb's console with the warnings
    bool slowLinkNoted_ = false;
    // The last interrupt found the CPU in an exception handler: the next
    // one asks xPSR before the stop's batch, which a step out would waste.
    bool handlerAtLastInterrupt_ = false;
    bool lldbClient_ = false;     // it asked what only lldb asks
    bool extendedMode_ = false;   // the upstream accepted '!'
    bool fileIoPending_ = false;  // the target's File-I/O request waits for gdb

    std::vector<ByteRange> memory_;  // where reads may be cached and widened

    ThreadState threads_;
    RegisterPlan plan_;
    ReadErrors readErrors_;
    // The fault of a stop, and the CPU's MSP: (the client's generation,
    // what was read).
    std::optional<std::pair<uint64_t, std::optional<FaultView>>> fault_;
    std::optional<std::pair<uint64_t, std::optional<uint32_t>>> cpuMsp_;
};

}  // namespace velto::proxy
