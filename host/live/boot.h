// SPDX-License-Identifier: Apache-2.0
// Boots a firmware under QEMU and connects a live target to it: the process
// (qemu.h) and the target (live_target.h) that the demo and the end-to-end
// tests work with.
#ifndef VELTO_HOST_LIVE_BOOT_H
#define VELTO_HOST_LIVE_BOOT_H

#include <memory>

#include "host/live/live_target.h"
#include "host/live/qemu.h"
#include "host/result.h"

namespace velto::live {

struct Booted {
    Qemu qemu;
    std::unique_ptr<LiveTarget> target;
};

// Starts QEMU on options.kernel, halted at reset, with its gdbstub on a free
// loopback port, and connects a live target with the program's symbols once
// the stub answers (bounded by `wait`). A port lost to another process in the
// meantime is retried with a fresh one.
Result<Booted> BootFirmware(const QemuOptions& options, const LiveOptions& live = {},
                            gdb::Millis wait = gdb::Millis(5000));

}  // namespace velto::live

#endif
