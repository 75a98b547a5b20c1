// A GDB stub over a crash dump: the program's memory as files give it
// (ImageMemory) and the CPU's registers at the moment of the dump, served
// in the GDB remote protocol on one end of a socket pair, so that the
// proxy's session talks to it as to any GDB server. The dump can neither
// run nor be written: resumes, steps, breakpoints and writes are refused
// with a reply that says so.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "host/cpu_port.h"
#include "host/dump/cpu_registers.h"
#include "host/gdb/socket.h"
#include "host/gdb/transport.h"
#include "host/memory.h"

namespace velto::dump {

// What a dump holds: memory, the port (for the target description) and the
// CPU's registers when they are known.
struct Dump {
    std::unique_ptr<ImageMemory> memory;
    CpuPort port;
    std::optional<CpuRegisters> registers;
};

// The target description the stub gives for a port: the M-profile core
// registers (and the FPU's d0-d15 and fpscr), or the ARM core registers,
// numbered as QEMU's stub numbers them (the status register is number 25).
std::string TargetXml(const CpuPort& port);

// Receives one line for the server's log.
using StubLogger = std::function<void(const std::string&)>;

// The stub's reply to one packet (the protocol's framing aside).
class DumpReplies {
  public:
    // log, when set, is told once of each kind of request refused, since
    // gdb shows its own words for some of them (a failed write says only
    // that the memory cannot be accessed).
    explicit DumpReplies(std::shared_ptr<Dump> dump, StubLogger log = {})
        : dump_(std::move(dump)), log_(std::move(log)) {}
    // The reply payloads, in order: 'O' console packets before the reply
    // itself where the reply's text would not reach the user otherwise.
    std::vector<std::string> Reply(std::string_view packet);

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
    StubLogger log_;
    std::set<std::string_view> refused_;
    bool fpContextNoted_ = false;
};

// Serves one connection on a thread of its own until the peer closes its
// end or the stub is destroyed (which waits for the thread).
class DumpStub {
  public:
    // A socket pair: the stub serves one end, the other is returned for the
    // client. The dump must not be used elsewhere while the stub lives.
    static Result<std::pair<gdb::Socket, std::unique_ptr<DumpStub>>> Start(
        std::shared_ptr<Dump> dump, StubLogger log = {});
    ~DumpStub();
    DumpStub(const DumpStub&) = delete;
    DumpStub& operator=(const DumpStub&) = delete;

  private:
    DumpStub(gdb::Socket socket, std::shared_ptr<Dump> dump, StubLogger log)
        : transport_(std::move(socket)), replies_(std::move(dump), std::move(log)) {}
    void Serve();

    gdb::Transport transport_;
    DumpReplies replies_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace velto::dump
