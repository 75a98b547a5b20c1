// SPDX-License-Identifier: Apache-2.0
// The statistics as velto trace --stats prints them.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "host/json_text.h"
#include "host/text_escape.h"
#include "host/trace/record.h"

namespace velto::trace {
namespace {

// Renders a finished Summary in two forms: StatsJson for programs and StatsText as a table for a
// terminal. Both turn ticks into microseconds and percentages through the Summary's own helpers,
// so they agree on units and on the span that shares are taken of. A figure that was never
// measured is null in the JSON and "-" in the table, which keeps it apart from a measured zero.
// Neither changes the Summary.
nlohmann::ordered_json SpreadJson(const Summary& s, const Spread& v) {
    // Without samples min and max are still their initial 0 and the mean would divide by zero.
    if (v.count == 0) {
        return {{"min", nullptr}, {"mean", nullptr}, {"max", nullptr}};
    }
    // Each pair starts with a string, so the library builds an object from the list, not an array.
    // A total of 300 ticks over 3 runs at 1 MHz gives a mean of 100.
    return {{"min", s.Micros(v.min)},
            {"mean", s.Micros(v.total) / static_cast<double>(v.count)},
            {"max", s.Micros(v.max)}};
}

nlohmann::ordered_json FiguresJson(const Summary& s, const Figures& f, bool task) {
    nlohmann::ordered_json o;
    o[task ? "id" : "number"] = f.id;
    SetText(o, "name", f.name);
    o["cpu"] = s.Percent(f.runTotal);
    o["activations"] = f.activations;
    o["run_us"] = SpreadJson(s, f.run);
    o["run_total_us"] = s.Micros(f.runTotal);
    o["response_us"] = SpreadJson(s, f.response);
    // The explicit ordered_json gives both branches of the conditional a common type. The flag,
    // not the value, decides: a wait of 0 ticks is a real figure.
    o["ready_wait_max_us"] =
        f.readyWaitSeen ? nlohmann::ordered_json(s.Micros(f.readyWaitMax)) : nullptr;
    return o;
}

std::string Us(const Summary& s, uint64_t ticks) {
    return fmt::format("{:.1f}", s.Micros(ticks));
}

std::string Mean(const Summary& s, const Spread& v) {
    return v.count ? fmt::format("{:.1f}", s.Micros(v.total) / static_cast<double>(v.count)) : "-";
}

}  // namespace

// The top-level keys are the same for any trace, with recording null when there was no live one,
// and ordered_json keeps them in the order set here.
std::string StatsJson(const Summary& s) {
    nlohmann::ordered_json o;
    o["version"] = 1;
    o["duration_s"] = s.Seconds(s.end - s.start);
    o["dropped"] = s.dropped;
    o["events"] = s.events;
    o["timestamp_hz"] = s.timestampHz;
    o["idle_cpu"] = s.Percent(s.idle);
    // Set to an array up front so that a trace without tasks gives [] and not null.
    o["tasks"] = nlohmann::ordered_json::array();
    for (const Figures& f : s.tasks) {
        o["tasks"].push_back(FiguresJson(s, f, true));
    }
    o["interrupts"] = nlohmann::ordered_json::array();
    for (const Figures& f : s.interrupts) {
        o["interrupts"].push_back(FiguresJson(s, f, false));
    }
    if (s.recording) {
        const auto& r = *s.recording;
        o["recording"] = {{"drains", r.drains},
                          {"wall_s", r.wallS},
                          {"halted_s", r.haltedS},
                          {"recorder_dropped", r.recorderDropped},
                          {"halted_percent", r.wallS > 0 ? 100.0 * r.haltedS / r.wallS : 0.0}};
    } else {
        o["recording"] = nullptr;
    }
    return DumpDocument(o);
}

std::string StatsText(const Summary& s) {
    std::string out = fmt::format("{} over {:.6f} s, {} dropped, idle {:.2f} %\n", Events(s.events),
                                  s.Seconds(s.end - s.start), s.dropped, s.Percent(s.idle));
    out += fmt::format("{:<24} {:>7} {:>11} {:>10} {:>10} {:>10} {:>12} {:>12}\n", "Name", "CPU %",
                       "Activations", "Run min", "Run mean", "Run max", "Response max",
                       "Ready wait max");
    auto row = [&](const Figures& f) {
        std::string name = TerminalSafe(f.name);
        // Cut to the column's width after escaping, since the escaped form is what gets printed: a
        // 30-byte name becomes its first 23 bytes and "~".
        if (name.size() > 24) {
            name = name.substr(0, 23) + "~";
        }
        out +=
            fmt::format("{:<24} {:>7.2f} {:>11} {:>10} {:>10} {:>10} {:>12} {:>12}\n", name,
                        s.Percent(f.runTotal), f.activations, f.run.count ? Us(s, f.run.min) : "-",
                        Mean(s, f.run), f.run.count ? Us(s, f.run.max) : "-",
                        f.response.count ? Us(s, f.response.max) : "-",
                        f.readyWaitSeen ? Us(s, f.readyWaitMax) : "-");
    };
    for (const Figures& f : s.tasks) {
        row(f);
    }
    for (const Figures& f : s.interrupts) {
        row(f);
    }
    out += "(times in microseconds)\n";
    if (s.recording) {
        const auto& r = *s.recording;
        // A recording with no elapsed time reports 0 % and does not divide by zero.
        out += fmt::format("{} drains over {:.1f} s; the target was halted {:.3f} s ({:.2f} %)\n",
                           r.drains, r.wallS, r.haltedS,
                           r.wallS > 0 ? 100.0 * r.haltedS / r.wallS : 0.0);
    }
    return out;
}

}  // namespace velto::trace
