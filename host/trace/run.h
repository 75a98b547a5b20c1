// SPDX-License-Identifier: Apache-2.0
// velto trace as one call: the program opened, the ring read from the
// input the request names, every output written, the statistics returned.
#ifndef VELTO_HOST_TRACE_RUN_H
#define VELTO_HOST_TRACE_RUN_H

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "host/memory.h"
#include "host/trace/record.h"

namespace velto::trace {

struct TraceRequest {
    std::string elf;  // may be empty with `in`
    // Exactly one input: a GDB server, a core, RAM images, a .vtr file.
    std::string gdb;  // HOST:PORT
    std::string core;
    std::vector<ImageFile> mem;
    std::string in;
    std::optional<double> durationS;       // live only; none: until stopped
    std::optional<double> drainIntervalS;  // live only; none: it adapts
    std::vector<std::string> outputs;
    const volatile std::sig_atomic_t* stop = nullptr;
    std::function<void(const DrainReport&)> onDrain;
};

Result<Outcome> RunTrace(const TraceRequest& request);

}  // namespace velto::trace

#endif
