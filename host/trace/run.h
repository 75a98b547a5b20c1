// SPDX-License-Identifier: Apache-2.0
// velto trace as one call: the program opened, the ring read from the
// input the request names, every output written, the statistics returned.
#ifndef VELTO_HOST_TRACE_RUN_H
#define VELTO_HOST_TRACE_RUN_H

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "host/input/input.h"
#include "host/memory.h"
#include "host/trace/record.h"

namespace velto::trace {

struct TraceRequest {
    // The program (may be empty with `in`) and exactly one input: a GDB
    // server, a dump (RAM images, a core), or else a .vtr file.
    input::InputSpec input;
    std::string in;
    std::optional<double> durationS;       // live only; none: until stopped
    std::optional<double> drainIntervalS;  // live only; none: it adapts
    std::vector<std::string> outputs;
    const std::atomic<bool>* stop = nullptr;
    std::function<void(const DrainReport&)> onDrain;
};

// warn: what is worth a warning on the way (a register file's lines).
Result<Outcome> RunTrace(const TraceRequest& request, const DiagnosticSink& warn);

}  // namespace velto::trace

#endif
