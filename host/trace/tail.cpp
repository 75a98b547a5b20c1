// SPDX-License-Identifier: Apache-2.0
#include "host/trace/tail.h"

#include <fmt/format.h>

#include <deque>

#include "host/kernel_model.h"
#include "host/text_escape.h"
#include "host/trace/names.h"
#include "host/trace/source.h"
#include "host/trace/stats.h"

namespace velto::trace {

// Reads the ring from memory, decodes it and keeps the newest events, each described in words, for
// TailText to print. It goes over the events twice: Learn first sees them all together with the
// memory, then Apply replays them in order, so that each subject is worded with the names as they
// stood at that event. Times relative to the newest event are filled in last, once that event is
// known.
Result<std::optional<Tail>> LastEvents(const SymbolSource& symbols, MemorySource& memory,
                                       std::size_t count) {
    auto address = ControlAddress(symbols);
    // No control block symbol means a program without the recorder: an empty result, not an error.
    // From here on, failures are errors.
    if (!address) {
        return std::optional<Tail>{};
    }
    auto held = ReadHeld(memory, *address);
    if (!held) {
        return MakeError(held.error().code, "the trace ring: " + held.error().message);
    }
    std::optional<uint32_t> recordName;
    if (const Field name = KernelModel::Of(symbols).Member(MEMBER_NAME); name.present()) {
        recordName = name.offset;
    }
    Names names(nullptr, {}, recordName);
    DecodeCounts counts;
    std::vector<Event> all;
    Decode(held->chunk, counts, [&](const Event& e) { all.push_back(e); });
    if (auto st = names.Learn(all, &memory); !st) {
        return st.error();
    }
    const bool cortexM = CortexMClock(held->control.flags);
    Tail tail;
    tail.timestampHz = held->control.timestampHz;
    // Only in flight mode is the recorder's count taken as events overwritten before the ring; in
    // other modes it stays 0 and a leading gap is listed like any event.
    tail.overwritten = held->control.mode == VT_MODE_FLIGHT ? held->control.dropped : 0;
    std::deque<TailEvent> last;
    for (const Event& e : all) {
        names.Apply(e);
        if (e.kind == Kind::kGap && e.index == held->chunk.first && tail.overwritten != 0) {
            continue;  // the overwritten events before the ring: said apart
        }
        // Counts every event listed or not, so the heading can say how many the ring holds beyond
        // the ones shown.
        ++tail.held;
        TailEvent t{e, 0, KindName(e.kind), ""};
        switch (e.kind) {
            case Kind::kSwitch:
            case Kind::kReady:
            case Kind::kDelete:
            case Kind::kCreate:
                t.subject = names.Task(e.value);
                break;
            case Kind::kRename: {
                const std::string* text = names.Text(e.arg);
                t.subject = names.Task(e.value) + (text ? "" : " (its name unreadable)");
                break;
            }
            case Kind::kIsrEnter:
            case Kind::kIsrExit:
                t.subject = InterruptName(e.value, cortexM);
                break;
            case Kind::kMark:
                t.subject = fmt::format("mark {} = {}", e.id, e.value);
                break;
            case Kind::kMarkText: {
                const std::string* text = names.Text(e.value);
                t.subject = text ? *text : "text at " + Hex(e.value);
                break;
            }
            case Kind::kGap:
                t.subject = Events(e.value) + " dropped";
                break;
        }
        last.push_back(std::move(t));
        // Pushing before trimming keeps the newest count: with 5 events and a count of 3, events 3
        // to 5 remain. A count of 0 leaves none.
        if (last.size() > count) {
            last.pop_front();
        }
    }
    if (!last.empty()) {
        const uint64_t newest = last.back().event.time;
        for (TailEvent& t : last) {
            // Converted to double before subtracting, as the unsigned difference would wrap for
            // older events. At 1 MHz, 1000 against a newest of 1500 gives -500.
            t.us = (static_cast<double>(t.event.time) - static_cast<double>(newest)) * 1e6 /
                   tail.timestampHz;
        }
    }
    tail.events.assign(last.begin(), last.end());
    return std::optional<Tail>{std::move(tail)};
}

std::string TailText(const Tail& tail) {
    std::string out = fmt::format(
        "The last {} of {} the trace ring holds{}, times in µs before the newest:\n",
        Events(tail.events.size()), tail.held,
        tail.overwritten ? fmt::format(" ({} overwritten before them)", tail.overwritten) : "");
    for (const TailEvent& t : tail.events) {
        // Subjects can carry raw target text, so it is escaped here, at the output, and stays
        // unaltered in the Tail for other writers.
        out += fmt::format("  {:>12.1f}  {:<10} {}\n", t.us, t.kind, TerminalSafe(t.subject));
    }
    return out;
}

}  // namespace velto::trace
