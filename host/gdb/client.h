// SPDX-License-Identifier: Apache-2.0
// A client for the GDB remote serial protocol, as spoken by QEMU's gdbstub,
// OpenOCD, pyOCD and probe servers over TCP, and by a crash dump's replies
// in process (server_link.h): the connection, its requests and the stub's
// features and target description (client.cpp), run control
// (client_run.cpp), memory (client_memory.cpp) and registers
// (client_registers.cpp); stop replies and register values are parsed in
// stop_reply.h. Every wait is bounded; failures come back as
// Error values. Not thread-safe: use one Client from one thread at a time.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/gdb/codec.h"
#include "host/gdb/server_link.h"
#include "host/gdb/socket.h"
#include "host/gdb/stop_reply.h"
#include "host/gdb/target_description.h"
#include "host/memory_source.h"
#include "host/result.h"

namespace velto::gdb {

struct ClientOptions {
    Millis connectTimeout{3000};
    // A wait for a request's acknowledgement or reply ends after
    // replyTimeout, unless a packet is coming in then whose bytes keep
    // coming (a slow link): that one is waited for until it has been
    // silent for replyTimeout, and in any case until replyBound after the
    // wait began (at least replyTimeout). Console output, broken packets
    // (a few in a row end the wait at once) and noise in place of the reply
    // are not progress: a dead or babbling server is not waited for.
    Millis replyTimeout{3000};
    Millis replyBound{60000};
    Millis Bound() const { return std::max(replyBound, replyTimeout); }
    Millis haltTimeout{2000};  // for the stop reply after an interrupt
    int retransmits = 3;       // resends after '-' (and re-requests of a bad reply)
    // Upper bound of one 'm' packet; also bounded by the stub's PacketSize.
    // QEMU answers at most 2048 bytes per packet.
    std::size_t maxMemoryRead = 2048;
    bool fetchTargetDescription = true;  // QEMU gives g/p only after target.xml
    // Asked several times a second while a wait for the server goes on
    // (the handshake's too): a reason given ends the wait at once with
    // kClosed, closing the connection (a reply that came later would be
    // taken for the next request's). For a caller that serves someone who
    // may leave, or that a signal ends.
    std::function<std::optional<std::string>()> abandon;
};

enum class TargetState { kHalted, kRunning, kExited };

struct StubFeatures {
    std::size_t packetSize = 0;  // 0 when the stub did not say
    bool xferFeatures = false;   // qXfer:features:read
    bool xferMemoryMap = false;  // qXfer:memory-map:read
    bool vContSupported = false;
    bool vContContinue = false;  // "vCont?" lists c
    bool vContStep = false;      // "vCont?" lists s
    bool noAck = false;          // QStartNoAckMode offered, and taken
    bool nonStop = false;        // QNonStop+
    std::string raw;             // the qSupported reply
    std::string vContReply;      // the reply to "vCont?" as it came
};

struct LinkStats {
    uint64_t roundTrips = 0;     // requests that were answered (or acknowledged)
    uint64_t packetsSent = 0;    // including retransmits
    uint64_t bytesSent = 0;      // on the wire
    uint64_t bytesReceived = 0;  // on the wire
    uint64_t memoryPackets = 0;  // 'm' requests
    uint64_t memoryBytes = 0;    // bytes delivered by 'm' replies
};

class Client : public MemorySource {
  public:
    // Connection, requests and the stub's features (client.cpp).
    // Connects, acknowledges, negotiates qSupported, learns vCont, fetches
    // the target description (when offered) and asks '?' for the state.
    static Result<Client> Connect(std::string_view host, uint16_t port, ClientOptions options = {});
    // The TCP link Connect makes, without the handshake.
    static Result<std::unique_ptr<ServerLink>> Dial(std::string_view host, uint16_t port,
                                                    const ClientOptions& options);
    // The same handshake over a link made already (a stream, a server in
    // this process).
    static Result<Client> Over(std::unique_ptr<ServerLink> link, ClientOptions options = {});

    Client(Client&&) = default;
    Client& operator=(Client&&) = default;

    const StubFeatures& features() const { return features_; }
    const TargetDescription& description() const { return description_; }
    TargetState state() const { return state_; }
    const std::optional<StopReply>& lastStop() const { return lastStop_; }
    LinkStats stats() const;
    void ResetStats();
    // Changes whenever memory may have changed: resume, step, stop, memory
    // or register write, breakpoint, reset, or a pass-through packet that
    // does any of these.
    uint64_t generation() const { return generation_; }
    // Largest byte count of one 'm' request.
    std::size_t memoryChunk() const { return memoryChunk_; }
    bool connected() const { return link_->valid(); }
    // Console output ('O' packets) received while waiting for replies: the
    // newest 64 KiB of it; Dropped tells how many older bytes were lost.
    std::string TakeConsoleOutput() { return std::exchange(console_, {}); }
    uint64_t TakeConsoleDropped() { return std::exchange(consoleDropped_, 0); }
    // Replies that came when no request was waiting (a server that
    // answered one request twice): dropped before the next request is
    // sent, never taken for its reply, and kept here to be logged.
    std::vector<std::string> TakeUnprompted() { return std::exchange(unprompted_, {}); }

    // Until cleared, no wait of this client goes past deadline, whatever
    // its own bound: one deadline for all the requests that serve one
    // caller's request (a proxy answering one packet of gdb's).
    void LimitTo(std::optional<Deadline> deadline) { cap_ = deadline; }

    // Sends one packet and returns the reply. Notifications and console
    // output are skipped. A time-out or a broken reply stream closes the
    // connection (a late reply would be taken for the next one's).
    Result<std::string> Transact(std::string_view payload);
    // Sends one packet and waits only for its acknowledgement.
    Status SendPacket(std::string_view payload);
    // Waits up to timeout for the next packet (acknowledging it); nullopt
    // when none came in time.
    Result<std::optional<std::string>> ReceivePacket(Millis timeout);
    // A resume the stub answered at once with something other than a stop
    // reply (it refused it): the target is taken to be halted where it was.
    void ResumeRefused();
    // Sends the interrupt byte (no wait).
    Status SendInterrupt();

    // The stub's memory map (qXfer:memory-map:read), as XML; kUnsupported
    // when it offers none.
    Result<std::string> ReadMemoryMap();

    // For poll() next to other connections (a proxy waiting for a stop
    // reply and for gdb's interrupt at once): input may also wait decoded
    // already, see HasBuffered().
    int fd() const { return link_->fd(); }
    bool HasBuffered() const { return link_->HasBuffered(); }

    // Closes the connection (the target stays as it is).
    void Close() { link_->Close(); }

    // Run control (client_run.cpp).
    // '?' : why the target stopped; updates the state.
    Result<StopReply> QueryHaltReason();

    // Halts the target if it runs (0x03 and its stop reply).
    Status EnsureHalted();
    // Halts a running target; returns its stop reply.
    Result<StopReply> Interrupt();
    // Resumes the target (vCont;c when offered, else c) and returns at once.
    Status Continue();
    // Non-stop mode (QNonStop:1) where the server offers it: memory is then
    // read while the target runs, without halting it, and Continue takes
    // the server's "OK". kUnsupported when it is not offered.
    Status EnterNonStop();
    bool nonStop() const { return nonStop_; }
    // Executes one instruction and returns the stop reply.
    Result<StopReply> Step();
    // While running: waits up to timeout for a stop reply; nullopt if none.
    Result<std::optional<StopReply>> WaitForStop(Millis timeout);

    // Memory (client_memory.cpp).
    // Read halts first if needed, splits into 'm' packets of at
    // most memoryChunk() bytes and stops at the first unreadable byte (it
    // narrows an error reply down to that byte).
    Result<std::size_t> Read(uint32_t address, std::span<uint8_t> out) override;
    // One 'm' request as it is: the bytes (possibly fewer than asked), or
    // kTargetError for an "E NN" reply. length <= memoryChunk().
    Result<std::vector<uint8_t>> ReadPacket(uint32_t address, std::size_t length);
    // Several 'm' requests sent back to back and answered in order, in one
    // round trip: each entry is that request's bytes or its "E NN". Each
    // size must be 1 to memoryChunk(). A '-' for any of them fails the
    // whole batch and closes the connection (a resend would come out of
    // order); over TCP that does not happen with a working stub.
    // alongside: other requests that leave the target alone (a 'g' at a
    // stop), sent first in the same round trip; their replies as they came
    // go to alongsideReplies.
    Result<std::vector<Result<std::vector<uint8_t>>>> ReadPackets(
        std::span<const ByteRange> requests, std::span<const std::string> alongside = {},
        std::vector<std::string>* alongsideReplies = nullptr);
    // 'M' packets; fails on the first "E NN". Halts first, unless the
    // server is in non-stop mode (it writes while the target runs).
    Status Write(uint32_t address, std::span<const uint8_t> data);

    // Registers (client_registers.cpp).
    // Registers ('g' and 'p'); halts first if needed. The hex form is the
    // 'g' reply as it is ('x' digits for unavailable registers).
    Result<std::string> ReadAllRegistersHex();
    // The 'g' reply cut into the description's registers (by regnum order).
    Result<std::vector<RegisterValue>> ReadAllRegisters();
    Result<RegisterValue> ReadRegister(uint32_t regnum);
    // By name from the target description (case-insensitive).
    Result<RegisterValue> ReadRegister(std::string_view name);
    // A 'g' reply that came in another exchange (with a stop's batch): until
    // the generation changes, the registers it holds are read from it, with
    // no request of their own.
    void KeepRegisters(std::string hex);

  private:
    // client.cpp
    Client(std::unique_ptr<ServerLink> link, ClientOptions options)
        : link_(std::move(link)), options_(options) {}
    Status Handshake();
    // Transact for a request that is never answered with a stop reply.
    Result<std::string> TransactNoStop(std::string_view payload);
    Result<std::string> ReadXfer(std::string_view object, std::string_view annex);
    Result<std::string> AwaitReply(Deadline deadline, bool skipConsole);
    Status AwaitAck();
    // now + timeout, or the limit when that comes first.
    Deadline Within(Millis timeout) const;
    // The bound of one reply's wait: Within(options_.Bound()).
    Deadline Bound() const;
    // wait(deadline) again with later deadlines while the server keeps
    // sending, until it is silent for the reply time-out or bound passes
    // (client_detail.h).
    template <class Wait>
    auto WhileHeard(Deadline bound, Wait wait) -> decltype(wait(bound));
    Error Broken(Error e);  // closes the connection and passes e on
    // Drops what came since the last reply (see TakeUnprompted), without
    // waiting; console output is kept and a stop reply taken.
    void DropUnprompted();
    void KeepConsole(std::string_view packet);
    // Broken, with what was waited for until bound and why the wait ended.
    Error TimedOut(std::string what, Deadline bound);
    void NoteOutgoing(std::string_view payload);
    Result<StopReply> TakeStop(std::string_view reply);

    // client_memory.cpp
    Result<std::vector<uint8_t>> ParseMemoryReply(uint32_t address, std::size_t length,
                                                  std::string_view reply);
    // The bytes of one read, or its error, counted.
    Result<std::vector<uint8_t>> TakeRead(uint32_t address, std::size_t length, InPlaceRead read);
    // 1 to memoryChunk() bytes, what one 'm' packet may ask for.
    Status CheckReadLength(std::size_t length) const;
    // Halts the target before a memory read, unless it is read running.
    Status ReadyForMemory();

    // client_registers.cpp
    Result<RegisterValue> DecodeRegister(uint32_t regnum, std::string_view hex);
    // The digits of regnum in the kept 'g' reply of this generation.
    std::optional<std::string_view> KeptRegister(uint32_t regnum) const;

    std::unique_ptr<ServerLink> link_;
    ClientOptions options_;
    std::optional<Deadline> cap_;
    StubFeatures features_;
    TargetDescription description_;
    TargetState state_ = TargetState::kHalted;
    std::optional<StopReply> lastStop_;
    std::optional<StopReply> stopBeforeResume_;
    LinkStats stats_;  // counted here; wire counts come from the transport
    LinkStats base_;   // transport counts at the last ResetStats
    uint64_t generation_ = 0;
    std::optional<std::pair<uint64_t, std::string>> registers_;  // a 'g' reply and its generation
    bool nonStop_ = false;
    std::size_t memoryChunk_ = 256;
    std::string console_;
    std::vector<std::string> unprompted_;
    uint64_t consoleDropped_ = 0;
};

}  // namespace velto::gdb
