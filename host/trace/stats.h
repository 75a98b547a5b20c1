// SPDX-License-Identifier: Apache-2.0
// The figures of a trace per task and per interrupt: CPU share over the
// span, activations, run times, response times (made ready to switched in)
// and the longest ready wait (any stretch ready and not running: after a
// wake-up, and after a preemption, which the trace shows as a task
// switched in again with no ready event since it was switched out: a task
// that blocked comes back only through one).
//
// A run lasts from the switch-in to the next switch, interrupts within it
// included (as the kernel's ExecTotal counts ticks); an interrupt's from
// its entry to its exit, the interrupts nested in it excluded. A gap (lost
// events) ends what was under way without counting it.
#ifndef VELTO_HOST_TRACE_STATS_H
#define VELTO_HOST_TRACE_STATS_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "firmware/trace/velto_trace_format.h"
#include "host/trace/decode.h"
#include "host/trace/names.h"

namespace velto::trace {

struct Spread {
    uint64_t count = 0;
    uint64_t min = 0, max = 0, total = 0;  // ticks
    void Add(uint64_t v) {
        min = count == 0 ? v : std::min(min, v);
        max = std::max(max, v);
        total += v;
        ++count;
    }
};

struct Figures {
    uint32_t id = 0;  // the task record, or the exception number
    std::string name;
    uint64_t activations = 0;
    uint64_t runTotal = 0;  // ticks, the unfinished last run included
    Spread run;             // finished runs
    Spread response;
    uint64_t readyWaitMax = 0;
    bool readyWaitSeen = false;
};

struct Summary {
    uint32_t timestampHz = 1;
    uint64_t start = 0, end = 0;  // ticks, first and last event
    uint64_t events = 0;
    uint64_t dropped = 0;             // events lost within the span, as gaps
    uint64_t idle = 0;                // ticks the kernel idled
    std::vector<Figures> tasks;       // by first appearance
    std::vector<Figures> interrupts;  // by number
    uint64_t unmatchedExits = 0;      // interrupt exits with no entry (after a gap)
    // A live recording: how long it took and how long the target was held.
    struct Recording {
        uint64_t drains = 0;
        double wallS = 0;
        double haltedS = 0;
        uint64_t recorderDropped = 0;  // the recorder's own count over the span
    };
    std::optional<Recording> recording;

    double Seconds(uint64_t ticks) const { return static_cast<double>(ticks) / timestampHz; }
    double Micros(uint64_t ticks) const { return Seconds(ticks) * 1e6; }
    double Percent(uint64_t ticks) const {
        return end > start ? 100.0 * static_cast<double>(ticks) / static_cast<double>(end - start)
                           : 0.0;
    }
};

// A Cortex-M exception by its name ("SysTick", "IRQ 3" for exception 19),
// any other port's "interrupt N". cortexM: the trace's timestamp source
// is one only Cortex-M has (DWT, SysTick).
std::string InterruptName(uint32_t number, bool cortexM);
bool CortexMClock(uint32_t flags);

class Statistics {
  public:
    explicit Statistics(uint32_t timestampHz, bool cortexM = false) : cortexM_(cortexM) {
        summary_.timestampHz = timestampHz;
    }
    void On(const Event& e, const Names& names);
    // The figures as of now (the open run counted to the last event).
    Summary Take(const Names& names) const;

  private:
    struct Task {
        std::size_t order = 0;
        Figures f;
        std::optional<uint64_t> readyAt;  // made ready, not switched in since
        std::optional<uint64_t> outAt;    // switched out, no ready since
    };
    struct Nest {
        uint32_t number;
        uint64_t enter;
        uint64_t nested = 0;  // ticks of interrupts within it
    };
    Task& TaskOf(uint32_t task);
    void Reset();

    bool cortexM_;
    Summary summary_;
    std::map<uint32_t, Task> tasks_;
    std::map<uint32_t, Figures> interrupts_;
    std::optional<uint32_t> current_;  // unknown before the first switch and after a gap
    uint64_t in_ = 0;
    std::vector<Nest> nest_;
};

}  // namespace velto::trace

#endif
