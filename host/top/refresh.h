// SPDX-License-Identifier: Apache-2.0
// What one refresh of the live view shows, as plain values: the terminal
// view, the JSON lines, the recording and the HTML chart are all drawn
// from these, so that a recording replayed shows what was seen live.
#ifndef VELTO_HOST_TOP_REFRESH_H
#define VELTO_HOST_TOP_REFRESH_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/stack_judgement.h"

namespace velto::top {

struct TaskRow {
    uint32_t id = 0;  // the task record's address
    std::optional<std::string> name;
    std::string state;  // the task window's status text ("Executing", "Ready", ...)
    uint32_t priority = 0;
    bool current = false;
    // Over the interval; none on the first refresh and after a reset.
    std::optional<double> cpu;  // percent
    std::optional<double> activationsPerS;
    std::optional<double> preemptionsPerS;
    StackJudgement stack;
};

// Something that happened, said once: "reset", "stopped" (by itself, as at
// a breakpoint), "still" (the kernel's time did not advance), "list" (the
// task list could not be followed), "link-lost", "link-back", and the last
// of all: "exited" (the target has exited), "ended" (its server is gone).
struct Event {
    std::string kind;
    std::string text;
    bool operator==(const Event&) const = default;
};

struct Refresh {
    uint32_t time = 0;              // the kernel's tick count
    double elapsedS = 0;            // host seconds since the first refresh
    double intervalS = 0;           // host seconds since the previous one (0 for the first)
    double pausedMs = 0;            // how long the target was halted for this refresh
    std::optional<double> idleCpu;  // percent
    std::string method;             // "counters" (the kernel's tick counts) or "sampling"
    std::string mode;               // "all-stop" or "non-stop"
    std::string link;               // the GDB server, HOST:PORT
    bool linkUp = true;             // false: no tasks, the link is being restored
    uint64_t roundTrips = 0;        // of this refresh on the link
    uint64_t bytes = 0;
    std::vector<Event> events;
    std::vector<TaskRow> tasks;  // in the order of the task list
};

}  // namespace velto::top

#endif
