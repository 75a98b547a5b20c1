// QEMU as a child process with its gdbstub on a free loopback port, for the
// demo and the end-to-end tests. The process is stopped by the destructor,
// however the owner ends; if the owner itself is killed, the kernel stops
// QEMU too (parent-death signal).
#ifndef VELTO_HOST_LIVE_QEMU_H
#define VELTO_HOST_LIVE_QEMU_H

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/live/live_target.h"
#include "host/result.h"

namespace velto::live {

struct QemuOptions {
    std::string executable = "qemu-system-arm";  // a path, or a name searched in PATH
    // The machine arguments before -kernel ("-M", "mps2-an385", "-nographic", ...).
    std::vector<std::string> machine;
    std::filesystem::path kernel;  // the ELF to boot
    // Where QEMU's own messages go; empty: discarded.
    std::filesystem::path log;
};

// A TCP port on 127.0.0.1 that nothing listened on a moment ago; 0 if none.
uint16_t FreeLoopbackPort();

class Qemu {
  public:
    // Starts QEMU halted at reset (-S) with its gdbstub on 127.0.0.1:port,
    // and connects a live target with the program's symbols once the stub
    // answers (bounded by `wait`). A port lost to another process in the
    // meantime is retried with a fresh one.
    struct Started;
    static Result<Started> Boot(const QemuOptions& options, const LiveOptions& live = {},
                                gdb::Millis wait = gdb::Millis(5000));

    Qemu(Qemu&& other) noexcept : pid_(std::exchange(other.pid_, -1)), port_(other.port_) {}
    Qemu& operator=(Qemu&& other) noexcept;
    ~Qemu() { Stop(); }

    pid_t pid() const { return pid_; }
    uint16_t port() const { return port_; }
    // Ends QEMU (SIGTERM, after a short grace SIGKILL) and reaps it. Safe to
    // call more than once.
    void Stop();
    // True while the process has not ended.
    bool Alive();

  private:
    Qemu(pid_t pid, uint16_t port) : pid_(pid), port_(port) {}
    static Result<Qemu> Spawn(const QemuOptions& options, uint16_t port);

    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

struct Qemu::Started {
    Qemu qemu;
    std::unique_ptr<LiveTarget> target;
};

// Brings the CPU to a halt in task code: thread mode on M-profile cores
// (IPSR 0), user or system mode with IRQs enabled on the others (the ARM
// port's IRQ exit and task switch run in system mode with IRQs masked,
// on the way to the next task). A halt often lands in an
// exception handler; the CPU is then stepped (QEMU steps with interrupts
// masked) up to maxSteps times, and if that does not leave the handler it
// runs for a few milliseconds and is halted again, up to maxRetries times.
// Returns the number of steps taken.
Result<int> StepToThreadMode(LiveTarget& target, int maxSteps = 300, int maxRetries = 20);

}  // namespace velto::live

#endif
