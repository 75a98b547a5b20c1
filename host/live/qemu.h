// SPDX-License-Identifier: Apache-2.0
// QEMU as a child process with its gdbstub on a loopback port, for the demo
// and the end-to-end tests (boot.h boots a firmware in it). The process is
// stopped by the destructor, however the owner ends; if the owner itself is
// killed, the kernel stops QEMU too (parent-death signal).
#ifndef VELTO_HOST_LIVE_QEMU_H
#define VELTO_HOST_LIVE_QEMU_H

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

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
    // Starts QEMU halted at reset (-S) with its gdbstub on 127.0.0.1:port.
    // An executable that cannot be run is an error; QEMU's own failure to
    // start shows later, as a process that is no longer Alive().
    static Result<Qemu> Spawn(const QemuOptions& options, uint16_t port);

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

    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace velto::live

#endif
