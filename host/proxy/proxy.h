// SPDX-License-Identifier: Apache-2.0
// A thread-aware GDB server proxy: it stands between gdb and a GDB server
// (QEMU's stub, OpenOCD, pyOCD, a probe server), forwards the protocol
// unchanged and answers the thread packets itself, so that gdb sees the
// kernel's tasks as threads and can inspect suspended tasks' registers.
//
// One gdb client is served at a time; each gets its own connection to the
// upstream server and its own thread provider. A gdb that connects while
// another is served is refused at once (an error reply to its first
// packet, then the connection closes); one that sends no complete packet
// within the handshake time-out, or has gone already, is not served. Every
// wait is bounded: a stalled or vanished peer ends the session with a
// message, never a hang.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/diagnostics.h"
#include "host/gdb/client.h"
#include "host/gdb/server_link.h"
#include "host/gdb/socket.h"
#include "host/gdb/stream.h"
#include "host/gdb/transport.h"
#include "host/proxy/thread_provider.h"
#include "host/result.h"

namespace velto::proxy {

// Where each session's upstream comes from: a GDB server at an address
// (ServerAt), or one in this process (a crash dump). open makes a fresh link
// for each gdb (a connection within the options' connect time-out).
struct UpstreamSource {
    std::string name;  // for messages: "the GDB server at HOST:PORT"
    std::function<Result<std::unique_ptr<gdb::ServerLink>>(const gdb::ClientOptions&)> open;
    // The upstream runs a target, which goes on when gdb detaches; false for
    // a crash dump, which never runs.
    bool runs = true;
    explicit operator bool() const { return static_cast<bool>(open); }
};
UpstreamSource ServerAt(const gdb::Endpoint& endpoint);

// A fault the target stopped in (a crash dump taken in one, a CPU halted in
// its fault handler): the decoded fault as `monitor velto fault` prints it,
// and, when the CPU's registers are those of a fault handler, the
// registers the interrupted code had before the exception, by lower-case
// name (r0-r12, sp, lr, pc, xpsr or cpsr, ...), which the running task's
// thread shows so that gdb's backtrace starts at the faulting instruction.
struct FaultView {
    std::string text;
    std::map<std::string, uint32_t, std::less<>> before;
};
// Reads the fault from the target's memory and the CPU's registers (by
// lower-case name, those the upstream gives).
using FaultReader = std::function<Result<FaultView>(
    MemorySource& memory, const std::map<std::string, uint32_t, std::less<>>& cpu)>;

// The trace recorder's last events read from the target's memory, as text
// for gdb's console (`monitor velto trace`).
using TraceReader = std::function<Result<std::string>(MemorySource& memory)>;

struct ProxyOptions {
    // A GDB server can read and write the whole target: listen on the
    // loopback interface unless the user names another address.
    std::string listenHost = "127.0.0.1";
    uint16_t listenPort = 3333;  // 0 picks a free port
    UpstreamSource upstream;
    // The upstream does not know the CPU's registers (a crash dump taken
    // without them): stop replies name a suspended task, since gdb gives
    // up on a connection whose stop thread has no PC, and the running task
    // is a thread without a frame.
    bool cpuRegistersUnknown = false;
    gdb::ClientOptions client = DefaultClientOptions();
    // A packet from gdb that has started must be complete within this.
    gdb::Millis packetTimeout{5000};
    // gdb's first complete packet must come within this of its connection.
    gdb::Millis handshakeTimeout{3000};
    // gdb must take each reply within this.
    gdb::Millis sendTimeout{5000};
    // Log every packet from gdb and every reply to it, and what each stop
    // read at once.
    bool trace = false;
    // The proxy asked to stop (Ctrl-C, SIGTERM) while gdb holds a halted
    // target: the target is resumed, as gdb's detach would, unless this is
    // set; the log says which.
    bool keepHalted = false;
    // The link to the upstream: figures the user gave (seconds per round
    // trip, bytes per second); what is not given is measured at connect
    // and from the traffic.
    std::optional<double> linkLatency;
    std::optional<double> linkBandwidth;
    // The program's read-only contents (ReadOnlySegments), served in place
    // of the target's once the target is found to hold them; empty: every
    // read goes to the target.
    std::vector<Region> readOnly;
    // Fault awareness (the decoded fault, the faulting context); unset:
    // none, the running task's registers are the CPU's as they are.
    FaultReader faults;
    // The trace recorder's ring; unset: the program links no recorder.
    TraceReader recorder;
    // The program's memory: the ranges its loadable segments occupy (code,
    // data and zero-filled data). gdb's memory reads that lie inside one are
    // served from the session's cache, which the kernel awareness fills
    // too; every other read goes upstream as it is, so device registers are
    // never read wider, earlier or more often than gdb asks.
    std::vector<ByteRange> programRanges;

    static gdb::ClientOptions DefaultClientOptions() {
        gdb::ClientOptions o;
        o.replyTimeout = gdb::Millis(10000);  // monitor commands and flash take time
        o.haltTimeout = gdb::Millis(5000);    // the target's stop after gdb's interrupt
        return o;
    }
};

class Proxy {
  public:
    static Result<Proxy> Listen(ProxyOptions options, ProviderFactory factory,
                                DiagnosticSink log = {});

    uint16_t port() const { return listener_.port(); }

    // Serves gdb clients one after the other until stop is set; stop is
    // looked at several times a second.
    void Serve(const std::atomic<bool>& stop);
    // Waits up to timeout for a gdb client and serves it until it leaves;
    // false when none came.
    bool ServeOne(gdb::Millis timeout, const std::atomic<bool>& stop);

  private:
    Proxy(gdb::Listener listener, ProxyOptions options, ProviderFactory factory, DiagnosticSink log)
        : listener_(std::move(listener)),
          options_(std::move(options)),
          factory_(std::move(factory)),
          log_(std::move(log)) {}

    // A connection that came while a session runs: its first packet is
    // answered with an error, then it is closed (also when it sends none
    // by the deadline).
    struct Refusal {
        gdb::Transport link;
        gdb::Deadline until;
        bool answered = false;  // then it waits for the peer to close
    };
    // Takes the connections that wait on the listener and refuses them;
    // what has been refused and answered or timed out is closed. Never
    // waits: the session calls it several times a second.
    void RefuseNewcomers();

    gdb::Listener listener_;
    ProxyOptions options_;
    ProviderFactory factory_;
    DiagnosticSink log_;
    std::vector<Refusal> refusals_;
};

// Serves one gdb on a connection made already (standard input and output,
// see gdb/stream.h) until it leaves or stop is set.
void ServeConnection(gdb::Stream gdb, ProxyOptions options, const ProviderFactory& factory,
                     const DiagnosticSink& log, const std::atomic<bool>& stop);

}  // namespace velto::proxy
