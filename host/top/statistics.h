// SPDX-License-Identifier: Apache-2.0
// From looks at the kernel's tasks to what a refresh shows: each task's CPU
// share over the interval, from the kernel's own tick counts where it keeps
// them (ExecTotal against the kernel's Time, the idle share being what no
// task ran) and otherwise from which task ran at each look; activations
// and preemptions per second; the state text; the stack and its verdict. A
// reset of the target (its time or a task's counters going back) starts
// the counting over and is said.
#ifndef VELTO_HOST_TOP_STATISTICS_H
#define VELTO_HOST_TOP_STATISTICS_H

#include <cstdint>
#include <deque>
#include <optional>
#include <string>

#include "host/top/refresh.h"
#include "host/top/sampler.h"

namespace velto::top {

// The task window's status text of a Stat byte ("Executing" for the
// running task).
std::string StateText(uint8_t stat, bool current);

class Statistics {
  public:
    // countsTicks: shares from ExecTotal and Time (TaskLayout::countsTicks);
    // otherwise from the last `polls` looks.
    // recordSize: the task record's size, for the judgement of stacks
    // among their neighbours.
    explicit Statistics(bool countsTicks, uint32_t recordSize = 0, std::size_t polls = 20)
        : countsTicks_(countsTicks), recordSize_(recordSize), polls_(polls) {}

    const char* method() const { return countsTicks_ ? "counters" : "sampling"; }

    // The refresh of a new look (its link, mode and events are the
    // caller's to fill in).
    Refresh Next(const Sample& sample);
    // The next look starts the counting over (a new connection).
    void Restart();

  private:
    bool countsTicks_;
    uint32_t recordSize_;
    std::size_t polls_;
    std::optional<Sample> previous_;
    std::optional<std::chrono::steady_clock::time_point> first_;
    std::deque<uint32_t> ran_;  // the running task at each recent look (sampling)
};

}  // namespace velto::top

#endif
