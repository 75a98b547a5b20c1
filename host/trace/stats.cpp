// SPDX-License-Identifier: Apache-2.0
#include "host/trace/stats.h"

#include <algorithm>

namespace velto::trace {

namespace {
// Folds a trace, one event at a time, into run times, response times and waits per task and per
// interrupt. On moves a small state machine: the task now running and since when, each task's
// pending ready or switched-out time, and a stack of open interrupt handlers. A stretch is added
// to the figures only when the event that ends it arrives. A gap calls Reset, which forgets what
// is open but keeps the totals. Take copies the figures at any moment and adds the run still open,
// leaving the state untouched.
constexpr std::size_t kNestMax = 64;  // deeper than any interrupt nesting
}

bool CortexMClock(uint32_t flags) {
    const uint32_t source = (flags >> VT_FLAG_TS_SHIFT) & 0xFFu;
    return source == VT_TS_DWT || source == VT_TS_SYSTICK;
}

std::string InterruptName(uint32_t number, bool cortexM) {
    if (!cortexM) {
        return "interrupt " + std::to_string(number);
    }
    // Indexed by exception number. The null slots fall through to "exception N", so 8 gives
    // "exception 8", while 16 and above count from "IRQ 0".
    static const char* const kNames[16] = {nullptr,        "Reset",    "NMI",        "HardFault",
                                           "MemManage",    "BusFault", "UsageFault", "SecureFault",
                                           nullptr,        nullptr,    nullptr,      "SVCall",
                                           "DebugMonitor", nullptr,    "PendSV",     "SysTick"};
    if (number < 16 && kNames[number]) {
        return kNames[number];
    }
    if (number >= 16) {
        return "IRQ " + std::to_string(number - 16);
    }
    return "exception " + std::to_string(number);
}

Statistics::Task& Statistics::TaskOf(uint32_t task) {
    auto [it, added] = tasks_.try_emplace(task);
    if (added) {
        // The size is read after the insertion, so the first task gets 1, the second 2; Take sorts
        // by this, since the map itself is ordered by id.
        it->second.order = tasks_.size();
        it->second.f.id = task;
    }
    return it->second;
}

void Statistics::Reset() {
    // in_ may stay stale here because it is read only while current_ is set.
    current_.reset();
    nest_.clear();
    for (auto& [id, t] : tasks_) {
        t.readyAt.reset();
        t.outAt.reset();
    }
}

void Statistics::On(const Event& e, const Names&) {
    Summary& s = summary_;
    if (s.events == 0) {
        s.start = e.time;
    }
    ++s.events;
    // Times that run backwards count as no time.
    const uint64_t now = std::max(e.time, s.end);
    s.end = now;
    switch (e.kind) {
        case Kind::kSwitch: {
            // With no known current task, before the first switch or after a gap, there is no
            // start to measure from, so nothing is charged.
            if (current_) {
                const uint64_t ran = now - in_;
                if (*current_ == 0) {
                    s.idle += ran;
                } else {
                    Task& out = TaskOf(*current_);
                    out.f.run.Add(ran);
                    out.f.runTotal += ran;
                    out.outAt = now;
                }
            }
            current_ = e.value;
            in_ = now;
            if (e.value != 0) {
                Task& t = TaskOf(e.value);
                ++t.f.activations;
                // Made ready at 100 and switched in at 140 gives a response and a wait of 40.
                // Switched out at 200 and back in at 260 with no ready between is a preemption: a
                // wait of 60 and no response.
                if (t.readyAt) {
                    t.f.response.Add(now - *t.readyAt);
                    t.f.readyWaitMax = std::max(t.f.readyWaitMax, now - *t.readyAt);
                    t.f.readyWaitSeen = true;
                } else if (t.outAt) {
                    t.f.readyWaitMax = std::max(t.f.readyWaitMax, now - *t.outAt);
                    t.f.readyWaitSeen = true;
                }
                t.readyAt.reset();
                t.outAt.reset();
            }
            break;
        }
        case Kind::kReady: {
            // Id 0 is the idle state, not a task, and a task already running is not waiting, so
            // neither starts a wait.
            if (e.value == 0 || (current_ && *current_ == e.value)) {
                break;
            }
            Task& t = TaskOf(e.value);
            // A repeated ready keeps the first time, so the wait is measured from the earliest
            // one.
            if (!t.readyAt) {
                t.readyAt = now;
            }
            t.outAt.reset();
            break;
        }
        case Kind::kCreate:
            TaskOf(e.value);
            break;
        case Kind::kDelete: {
            Task& t = TaskOf(e.value);
            t.readyAt.reset();
            t.outAt.reset();
            break;
        }
        case Kind::kIsrEnter: {
            Figures& f = interrupts_[e.value];
            f.id = e.value;
            ++f.activations;
            // The activation is counted even when the stack is full; the limit keeps entries whose
            // exits were lost from growing it without bound.
            if (nest_.size() < kNestMax) {
                nest_.push_back({e.value, now});
            }
            break;
        }
        case Kind::kIsrExit: {
            auto it = std::find_if(nest_.rbegin(), nest_.rend(),
                                   [&](const Nest& n) { return n.number == e.value; });
            if (it == nest_.rend()) {
                ++s.unmatchedExits;
                break;
            }
            // Entries above it lost their exits: dropped with it.
            const Nest n = *it;
            // A reverse iterator's base() is one element further on, so next(it).base() is the
            // matched entry itself, erased with all above it.
            nest_.erase(std::next(it).base(), nest_.end());
            // Handler A enters at 100, B at 120, B exits at 150 and A at 200. B gets 30 and adds
            // 30 to A's nested; A was inside for 100 and so gets 70 of its own.
            const uint64_t inside = now - n.enter;
            const uint64_t own = inside > n.nested ? inside - n.nested : 0;
            Figures& f = interrupts_[n.number];
            f.run.Add(own);
            f.runTotal += own;
            if (!nest_.empty()) {
                nest_.back().nested += inside;
            }
            break;
        }
        case Kind::kGap:
            s.dropped += e.value;
            Reset();
            break;
        default:
            break;
    }
}

Summary Statistics::Take(const Names& names) const {
    Summary s = summary_;
    std::vector<const Task*> order;
    for (const auto& [id, t] : tasks_) {
        order.push_back(&t);
    }
    std::sort(order.begin(), order.end(),
              [](const Task* a, const Task* b) { return a->order < b->order; });
    for (const Task* t : order) {
        Figures f = t->f;
        // Only the total gets the unfinished run; the min, mean and max stay with finished runs.
        if (current_ && *current_ == f.id) {
            f.runTotal += s.end - in_;
        }
        f.name = names.Task(f.id);
        s.tasks.push_back(std::move(f));
    }
    if (current_ && *current_ == 0) {
        s.idle += s.end - in_;
    }
    for (const auto& [number, f] : interrupts_) {
        Figures g = f;
        g.name = InterruptName(number, cortexM_);
        s.interrupts.push_back(std::move(g));
    }
    return s;
}

}  // namespace velto::trace
