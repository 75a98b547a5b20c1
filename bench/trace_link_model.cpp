// SPDX-License-Identifier: Apache-2.0
// velto trace on a probe link, modelled: the highest event rate (in the
// target's time) a ring of C slots sustains for 60 s with nothing dropped
// and the target halted at most 10 % of the time (all-stop) or never
// (non-stop), and the share halted at 10,000 events/s, per link profile.
//
// The drains follow velto trace's own rule (NextInterval) and cost what
// the house's link model says (host/gdb/link_model.h): per drain on an
// all-stop server the interrupt and its stop reply, one batch (the control
// block and the expected slots; a second when more came), the read index
// written back, the resume; the target is halted from the interrupt to the
// resume and records nothing meanwhile. One event is one slot.
//
//   velto_trace_link_model [--json FILE]
#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "host/gdb/link_model.h"
#include "host/trace/source.h"

namespace {

using velto::gdb::LinkModel;
using S = std::chrono::duration<double>;

struct Profile {
    const char* name;
    double latency, bandwidth;
};
constexpr Profile kProfiles[] = {{"0.1 ms, 4 MB/s", 0.0001, 4e6},
                                 {"1 ms, 1 MB/s", 0.001, 1e6},
                                 {"4 ms, 200 KB/s", 0.004, 2e5},
                                 {"20 ms, 1 MB/s", 0.020, 1e6}};
constexpr uint32_t kChunk = 2048;    // bytes per 'm' packet (QEMU's limit)
constexpr double kMaxHalted = 0.10;  // of the time, on an all-stop server

struct Run {
    uint64_t dropped = 0;
    double halted = 0, total = 0;
    uint64_t drains = 0;
};

// One drain's halt: round trips and wire bytes for n slots read.
double DrainSeconds(const LinkModel& link, uint64_t n, uint64_t expected) {
    const uint64_t slotBytes = 8 * n;
    const uint64_t packets = 1 + (slotBytes + kChunk - 1) / kChunk;
    uint64_t trips = 3;  // interrupt and stop reply, the batch, the write
    if (n > expected) {
        ++trips;  // more came than expected: a second batch
    }
    const uint64_t wire = LinkModel::WireBytes(48 + slotBytes, packets) + 2 * 24 + 30;
    return link.Seconds(trips, wire);
}

// nonStop: the target runs on while it is read (and writes during the
// drain what the next one takes); else it is halted for the drain.
Run Simulate(const LinkModel& link, double rate, uint32_t capacity, double seconds, bool nonStop) {
    Run r;
    // velto trace drains at once, then after its first interval (the
    // least), growing from there.
    S interval(0.002);
    double used = 0;  // slots waiting in the ring
    uint64_t expected = 64;
    while (r.total < seconds) {
        // The target runs for the interval.
        used += rate * interval.count();
        r.total += interval.count();
        if (used > capacity) {
            r.dropped += static_cast<uint64_t>(used - capacity);
            used = capacity;
        }
        const uint64_t n = static_cast<uint64_t>(used);
        const double halt = DrainSeconds(link, n, expected);
        r.total += halt;
        if (nonStop) {
            used += rate * halt;
        } else {
            r.halted += halt;
        }
        ++r.drains;
        expected = std::max<uint64_t>(16, n + n / 4);
        used -= static_cast<double>(n);
        interval = velto::trace::NextInterval(interval, static_cast<double>(n) / capacity, S(0.002),
                                              S(0.5));
    }
    return r;
}

// The highest rate with nothing dropped over 60 s (to 1 %), the target
// halted at most maxHalted of the time. An all-stop server can always keep
// up by halting the target longer (a halted target records nothing): the
// bound says how much of that is taken.
double Highest(const LinkModel& link, uint32_t capacity, bool nonStop, double maxHalted) {
    double lo = 10, hi = 1e8;
    while (hi / lo > 1.01) {
        const double mid = std::sqrt(lo * hi);
        const Run r = Simulate(link, mid, capacity, 60, nonStop);
        (r.dropped == 0 && r.halted <= maxHalted * r.total ? lo : hi) = mid;
    }
    return lo;
}

}  // namespace

int main(int argc, char** argv) {
    std::string jsonPath;
    if (argc == 3 && std::string(argv[1]) == "--json") {
        jsonPath = argv[2];
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const Profile& p : kProfiles) {
        const LinkModel link{p.latency, p.bandwidth};
        for (uint32_t capacity : {512u, 4096u}) {
            const double best = Highest(link, capacity, false, kMaxHalted);
            const Run atBest = Simulate(link, best, capacity, 60, false);
            const Run at10k = Simulate(link, 10000, capacity, 60, false);
            const double bestNonStop = Highest(link, capacity, true, 0);
            out.push_back({{"profile", p.name},
                           {"latency_s", p.latency},
                           {"bandwidth", p.bandwidth},
                           {"capacity", capacity},
                           {"highest_rate", best},
                           {"max_halted_percent", 100 * kMaxHalted},
                           {"halted_percent_at_highest", 100 * atBest.halted / atBest.total},
                           {"dropped_at_10k", at10k.dropped},
                           {"halted_percent_at_10k", 100 * at10k.halted / at10k.total},
                           {"drains_per_s_at_10k", at10k.drains / at10k.total},
                           {"highest_rate_non_stop", bestNonStop}});
            std::printf(
                "%-16s %5u slots: %9.0f events/s (halted %.1f %%); at 10,000/s halted "
                "%.2f %%, %llu dropped; non-stop %9.0f events/s\n",
                p.name, capacity, best, 100 * atBest.halted / atBest.total,
                100 * at10k.halted / at10k.total, static_cast<unsigned long long>(at10k.dropped),
                bestNonStop);
        }
    }
    if (!jsonPath.empty()) {
        std::ofstream(jsonPath) << out.dump(2) << "\n";
    }
    return 0;
}
