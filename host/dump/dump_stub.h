// SPDX-License-Identifier: Apache-2.0
// A GDB stub over a crash dump: the program's memory as files give it
// (ImageMemory) and the CPU's registers at the moment of the dump, answering
// the GDB remote protocol's requests in this process, so that the proxy's
// session talks to it as to any GDB server (through the link the client
// speaks to, without a wire). The dump can neither run nor be written:
// resumes, steps, breakpoints and writes are refused with a reply that says
// so.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "host/cpu_port.h"
#include "host/diagnostics.h"
#include "host/dump/cpu_registers.h"
#include "host/gdb/server_link.h"
#include "host/memory.h"

namespace velto::dump {

// What a dump holds: memory, the port (for the target description) and the
// CPU's registers when they are known.
struct Dump {
    std::shared_ptr<ImageMemory> memory;  // shared with the input it came from
    CpuPort port;
    std::optional<CpuRegisters> registers;
    // The registers hold MSP and PSP, both (a core of the capture module,
    // or a probe's register text with them): the description names them.
    bool stackPointers = false;
};

// The target description the stub gives for a port: the M-profile core
// registers (and the FPU's d0-d15 and fpscr), or the ARM core registers,
// numbered as QEMU's stub numbers them (the status register is number 25);
// with stackPointers, a Cortex-M's msp and psp after them.
std::string TargetXml(const CpuPort& port, bool stackPointers = false);

// The stub's reply to one packet (the protocol's framing aside).
class DumpReplies {
  public:
    // log, when set, is told once of each kind of request refused, since
    // gdb shows its own words for some of them (a failed write says only
    // that the memory cannot be accessed).
    explicit DumpReplies(std::shared_ptr<Dump> dump, DiagnosticSink log = {})
        : dump_(std::move(dump)), log_(std::move(log)) {}
    // The reply payloads, in order: 'O' console packets before the reply
    // itself where the reply's text would not reach the user otherwise.
    std::vector<std::string> Reply(std::string_view packet);
    // What an 'm' request for length bytes at address is answered with.
    gdb::InPlaceRead ReadBytes(uint32_t address, std::size_t length);

  private:
    std::string ReadMemory(std::string_view args);
    std::string ReadRegisters() const;
    std::string ReadRegister(std::string_view args) const;
    std::string Features(std::string_view args) const;
    // Hex digits of a register by its description name ('x' when unknown).
    std::string RegisterHex(std::string_view name, uint32_t bits) const;
    std::string Refuse(std::string_view reply);
    // Tells the log once when gdb misses the FP context registers, without
    // which it cannot unwind past a handler entered from FPU code.
    void NoteMissingFpContext(uint32_t address, size_t size);

    std::shared_ptr<Dump> dump_;
    DiagnosticSink log_;
    std::set<std::string_view> refused_;
    bool fpContextNoted_ = false;
};

// The dump as the server a client links to: each request is answered at
// once by DumpReplies, and its replies wait for Receive. Nothing is framed
// or acknowledged, since nothing crosses a wire; 'k' ends the link (kill
// has no reply).
class DumpServer final : public gdb::ServerLink {
  public:
    explicit DumpServer(std::shared_ptr<Dump> dump, DiagnosticSink log = {})
        : replies_(std::move(dump), std::move(log)) {}

    Status Send(std::string_view payload, gdb::Deadline deadline) override;
    Status SendPipelined(std::span<const std::string> payloads, gdb::Deadline deadline) override;
    Status SendAck(gdb::Deadline) override { return Open(); }
    Status SendInterrupt(gdb::Deadline) override { return Open(); }  // it never runs
    Status AwaitAck(gdb::Deadline, bool) override { return Open(); }
    // The next reply; kTimeout at once when none waits (none will come).
    Result<std::string> Receive(gdb::Deadline deadline) override;
    std::optional<gdb::InPlaceRead> ReadInPlace(uint32_t address, std::size_t length) override {
        return replies_.ReadBytes(address, length);
    }

    bool HasBuffered() const override { return !pending_.empty(); }
    int fd() const override { return -1; }
    bool valid() const override { return open_; }
    void Close() override;

    std::optional<Arriving> PacketArriving() const override { return std::nullopt; }
    uint64_t bytesSent() const override { return 0; }
    uint64_t bytesReceived() const override { return 0; }
    uint64_t framesSent() const override { return 0; }

  private:
    Status Open() const;

    DumpReplies replies_;
    std::deque<std::string> pending_;
    bool open_ = true;
};

}  // namespace velto::dump
