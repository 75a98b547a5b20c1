// SPDX-License-Identifier: Apache-2.0
// One look at a running target: on an all-stop GDB server the target is
// halted, read and resumed at once; on a server in non-stop mode it is
// read while it runs. What velto top's refreshes and velto trace's drains
// both do.
#ifndef VELTO_HOST_TOP_HOLD_H
#define VELTO_HOST_TOP_HOLD_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "host/gdb/client.h"
#include "host/result.h"

namespace velto::top {

struct Hold {
    std::chrono::steady_clock::time_point at;  // the middle of the look
    bool halted = false;                       // the target was halted for it
    double pausedMs = 0;                       // from the halt to the resume
    uint64_t roundTrips = 0;
    uint64_t bytes = 0;  // on the wire, both ways
    // The target had stopped on its own (a breakpoint), said once.
    std::optional<std::string> stopped;
};

// Whether the client's GDB server reads memory while the target runs.
bool ReadsWhileRunning(const gdb::Client& client);

// Runs read with the target held (halted unless the server reads while it
// runs), then resumes it whatever read found; only a broken link leaves it
// be. read's error comes first, then the resume's.
Result<Hold> WhileHeld(gdb::Client& client, const std::function<Status()>& read);

}  // namespace velto::top

#endif
