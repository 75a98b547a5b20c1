// SPDX-License-Identifier: Apache-2.0
// velto trace's one host function: the ring read from where the request
// says (a running target, a dump, a .vtr file), decoded once and written
// to every output, with the statistics of what was read.
#ifndef VELTO_HOST_TRACE_RECORD_H
#define VELTO_HOST_TRACE_RECORD_H

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/gdb/client.h"
#include "host/memory_source.h"
#include "host/target.h"
#include "host/trace/sink.h"
#include "host/trace/stats.h"

namespace velto::trace {

// What the program tells the trace reader.
struct Program {
    const SymbolSource* symbols = nullptr;  // for the control block's symbol
    MemorySource* image = nullptr;          // the program's own contents
    std::vector<ByteRange> constant;        // its read-only sections
    std::optional<uint32_t> recordName;     // offset of the task record's name pointer
    std::string name;                       // for titles
};

struct LiveOptions {
    std::optional<std::chrono::duration<double>> duration;  // none: until stopped
    std::chrono::duration<double> least{0.002};             // the drain interval's bounds
    std::chrono::duration<double> most{0.5};
    // The first interval: the least, growing from there with the fill.
    std::chrono::duration<double> first{0.002};
    // A drain interval that does not adapt (slower than the fill needs:
    // events are then dropped or overwritten, and marked).
    std::optional<std::chrono::duration<double>> fixed;
    const std::atomic<bool>* stop = nullptr;  // set by Ctrl-C
    // Told of each drain (a progress line, a benchmark's count).
    std::function<void(const struct DrainReport&)> onDrain;
};

struct DrainReport {
    uint64_t slots = 0;
    double fill = 0;
    bool halted = false;
    double pausedMs = 0;
    double intervalS = 0;
    uint64_t roundTrips = 0, bytes = 0;
};

struct Outcome {
    Summary summary;
    DecodeCounts counts;
    uint64_t drains = 0;
    double haltedS = 0;              // wall-clock time the target was held
    double wallS = 0;                // of the recording
    std::vector<std::string> notes;  // what the user should know (said as warnings)
};

// From memory that holds still.
Result<Outcome> TraceHeld(const Program& program, MemorySource& memory,
                          std::vector<std::unique_ptr<Sink>> sinks, std::string source);
// From a running target, until the duration passes or stop is set. The
// target is left running.
Result<Outcome> TraceLive(const Program& program, gdb::Client& client,
                          std::vector<std::unique_ptr<Sink>> sinks, std::string source,
                          const LiveOptions& options);
// From a .vtr file (program may have neither symbols nor image).
Result<Outcome> TraceFile(const Program& program, const std::string& path,
                          std::vector<std::unique_ptr<Sink>> sinks);

// The statistics as text (a table) and as the one JSON object of
// docs/json-schema.md.
std::string StatsText(const Summary& summary);
std::string StatsJson(const Summary& summary);

}  // namespace velto::trace

#endif
