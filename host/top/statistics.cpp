// SPDX-License-Identifier: Apache-2.0
#include "host/top/statistics.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "plugin/status_texts.h"

namespace velto::top {
namespace {

// Ticks from a to b; negative when the count went back.
int64_t Ticks(uint32_t a, uint32_t b) {
    // The subtraction wraps modulo 2^32 and the cast reads the result as signed, so a count that
    // rolled over still gives a small step: from 0xFFFFFFF0 to 0x10 is 32, while from 100 to 40 is
    // -60. A step of 2^31 ticks or more would read as negative.
    return static_cast<int32_t>(b - a);
}

// The pointer leads into sample.tasks and holds only while that vector is unchanged. It is null
// for a task not in that look, such as one created since.
const TaskSample* Find(const Sample& sample, uint32_t id) {
    for (const TaskSample& t : sample.tasks) {
        if (t.address == id) {
            return &t;
        }
    }
    return nullptr;
}

// Why this look cannot be compared with the previous one: the target was
// reset (or another program runs), or none.
std::optional<std::string> ResetSeen(const Sample& before, const Sample& now, bool ticks) {
    // Without tick counting the time or ExecTotal may be absent and read as 0, so only the
    // activations can then tell of a reset.
    if (ticks && Ticks(before.time, now.time) < 0) {
        return fmt::format("the target was reset: the kernel's time went back from {} to {}",
                           before.time, now.time);
    }
    for (const TaskSample& t : now.tasks) {
        const TaskSample* old = Find(before, t.address);
        if (old && (t.activations < old->activations || (ticks && t.execTotal < old->execTotal))) {
            return fmt::format(
                "the target was reset: the counters of the task at 0x{:08X} went "
                "back",
                t.address);
        }
    }
    return std::nullopt;
}

}  // namespace

// The running task's Stat byte is not looked at. For the others the timeout bit adds to the base
// text and does not replace it.
std::string StateText(uint8_t stat, bool current) {
    if (current) {
        return "Executing";
    }
    std::string text = STATUS_Text(stat);
    if ((stat & STAT_TIMEOUT) != 0) {
        text += ", with Timeout";
    }
    return text;
}

// Every task's stack judged alone and among its neighbours (a stack that
// overflowed into the next task's record or stack).
std::vector<StackJudgement> JudgeStacks(const Sample& sample, uint32_t recordSize) {
    // Statistics::Next pairs the result with sample.tasks by index, so one entry is made per task,
    // in list order, even for a task without a known stack.
    std::vector<TaskStackEntry> entries;
    for (const TaskSample& t : sample.tasks) {
        TaskStackEntry e;
        e.name = t.name.value_or("");
        e.record = t.address;
        e.recordSize = recordSize;
        if (t.stackSize != 0 && t.stackBottom != 0xFFFFFFFFu) {
            e.stack.base = t.stackBottom;
            e.stack.size = t.stackSize;
        }
        // The running task's saved pointer is from its last switch-out.
        if (t.address != sample.current) {
            e.stack.pointer = t.stackPointer;
        }
        // A pending stack has no high-water mark yet, so it gets its size, its pointer and a note
        // instead of a verdict from JudgeStack.
        if (t.stackPending) {
            e.judgement.size = e.stack.size;
            e.judgement.pointer = e.stack.pointer;
            e.judgement.evidence = "the stack is scanned at one of the next refreshes";
        } else {
            e.judgement = JudgeStack(e.stack, t.highWater);
        }
        entries.push_back(std::move(e));
    }
    // This needs the whole list with each stack's own judgement in place, so it runs after the
    // loop and before the judgements are moved out.
    JudgeNeighbours(entries);
    std::vector<StackJudgement> out;
    for (TaskStackEntry& e : entries) {
        out.push_back(std::move(e.judgement));
    }
    return out;
}

// first_ is kept, so elapsedS goes on from the very first look across a new connection, while
// rates and shares start over.
void Statistics::Restart() {
    previous_.reset();
    ran_.clear();
}

Refresh Statistics::Next(const Sample& sample) {
    Refresh r;
    r.time = sample.time;
    r.pausedMs = sample.pausedMs;
    r.method = method();
    r.roundTrips = sample.roundTrips;
    r.bytes = sample.bytes;
    if (!first_) {
        first_ = sample.at;
    }
    r.elapsedS = std::chrono::duration<double>(sample.at - *first_).count();
    if (sample.stopped) {
        r.events.push_back({"stopped", *sample.stopped});
    }
    if (sample.listTrouble) {
        r.events.push_back({"list", *sample.listTrouble});
    }
    // previous_ is handed over to a local that a reset can drop; the end of this method stores the
    // new look in its place.
    std::optional<Sample> before = std::move(previous_);
    if (before) {
        if (auto reset = ResetSeen(*before, sample, countsTicks_)) {
            r.events.push_back({"reset", *reset});
            // With nothing to compare against, this look counts as a first one: it shows no rates
            // and no interval, and becomes the baseline for the next.
            before.reset();
            ran_.clear();
        }
    }
    // When sampling, the last polls_ looks form a sliding window. An id of 0, no task running, is
    // stored as well, since the idle share is counted from it.
    if (!countsTicks_) {
        ran_.push_back(sample.current);
        while (ran_.size() > polls_) {
            ran_.pop_front();
        }
    }
    double seconds = 0;
    int64_t ticks = 0;
    if (before) {
        seconds = std::chrono::duration<double>(sample.at - before->at).count();
        r.intervalS = seconds;
        ticks = Ticks(before->time, sample.time);
        if (countsTicks_ && ticks == 0) {
            r.events.push_back({"still",
                                "the kernel's time did not advance: the target does "
                                "not run (stopped by another debugger?)"});
        }
    }
    // With 20 looks in the window, a task that was current in 5 of them gets 25 percent, and 3
    // looks with id 0 make 15 percent idle.
    std::map<uint32_t, std::size_t> runs;
    for (uint32_t id : ran_) {
        ++runs[id];
    }
    uint64_t executed = 0;
    std::vector<StackJudgement> stacks = JudgeStacks(sample, recordSize_);
    for (std::size_t i = 0; i < sample.tasks.size(); ++i) {
        const TaskSample& t = sample.tasks[i];
        TaskRow row;
        row.id = t.address;
        row.name = t.name;
        row.current = t.address == sample.current;
        row.state = StateText(t.stat, row.current);
        row.priority = t.priority;
        row.stack = std::move(stacks[i]);
        const TaskSample* old = before ? Find(*before, t.address) : nullptr;
        // A task new since the last look has no rates. For the others, 30 more activations over 2
        // seconds give 15 per second.
        if (old && seconds > 0) {
            row.activationsPerS = (t.activations - old->activations) / seconds;
            row.preemptionsPerS = (t.preemptions - old->preemptions) / seconds;
        }
        if (countsTicks_ && old && ticks > 0) {
            // If the kernel's time advanced 1000 ticks and ExecTotal grew by 250, the share is 25
            // percent. The sum in executed is what the idle share is worked out from after the
            // loop.
            const uint32_t ran = t.execTotal - old->execTotal;
            executed += ran;
            row.cpu = 100.0 * ran / static_cast<double>(ticks);
        } else if (!countsTicks_ && !ran_.empty()) {
            row.cpu = 100.0 * runs[t.address] / static_cast<double>(ran_.size());
        }
        r.tasks.push_back(std::move(row));
    }
    if (countsTicks_ && before && ticks > 0) {
        // Reads of a running target may see a task's count a tick ahead.
        r.idleCpu = std::max(
            0.0, 100.0 * (static_cast<double>(ticks) - executed) / static_cast<double>(ticks));
    } else if (!countsTicks_ && !ran_.empty()) {
        r.idleCpu = 100.0 * runs[0] / static_cast<double>(ran_.size());
    }
    previous_ = sample;
    return r;
}

}  // namespace velto::top
