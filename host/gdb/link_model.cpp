// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/link_model.h"

#include <algorithm>
#include <cstdio>

namespace velto::gdb {
namespace {

// A link faster than this is loopback or a local socket: the figure only
// has to say that bytes are cheap.
constexpr double kFastest = 1e9;
constexpr double kQuickest = 1e-6;

std::string Figures(double latency, double bandwidth) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3g ms, %.3g MB/s", latency * 1000, bandwidth / 1e6);
    return text;
}

}  // namespace

// Latency times bandwidth is what the wire carries during one wait, halved because a memory byte
// travels as two hex digits. The defaults give 0.001 * 1e6 / 2 = 500.
uint64_t LinkModel::BytesPerRoundTrip() const {
    return static_cast<uint64_t>(latency * bandwidth / 2);
}

std::size_t LinkModel::MissReadAhead(std::size_t chunk) const {
    return static_cast<std::size_t>(std::min<uint64_t>(chunk, BytesPerRoundTrip() / 2));
}

std::string LinkModel::Describe() const {
    return Figures(latency, bandwidth);
}

// While the ring fills, next stays 0, which is the oldest sample once it is full; from then on
// each new sample replaces the oldest.
void LinkMeter::Keep(std::vector<Sample>& ring, std::size_t& next, Sample s) {
    if (ring.size() < kWindow) {
        ring.push_back(s);
        return;
    }
    ring[next] = s;
    next = (next + 1) % kWindow;
}

void LinkMeter::Note(uint64_t wireBytes, double seconds) {
    if (!(seconds >= 0))  // also NaN
        return;
    ++samples_;
    // Exchanges of 513 to 2047 bytes go into neither ring, so they affect neither figure.
    if (wireBytes <= kSmallBytes)
        Keep(small_, nextSmall_, {wireBytes, seconds});
    else if (wireBytes >= kLargeBytes)
        Keep(large_, nextLarge_, {wireBytes, seconds});
}

// The latency has to be settled first, since the bandwidth estimate subtracts it from every large
// exchange.
LinkModel LinkMeter::Model() const {
    LinkModel m;
    if (givenLatency_) {
        m.latency = *givenLatency_;
    } else if (!small_.empty()) {
        m.latency = std::max(
            kQuickest,
            std::min_element(small_.begin(), small_.end(), [](const Sample& a, const Sample& b) {
                return a.seconds < b.seconds;
            })->seconds);
    }
    if (givenBandwidth_) {
        m.bandwidth = *givenBandwidth_;
    } else if (!large_.empty()) {
        // The median of bytes per second over what each exchange took
        // beyond one latency: robust against the odd slow reply.
        std::vector<double> rates;
        for (const Sample& s : large_) {
            const double transfer = s.seconds - m.latency;
            // With 1 ms latency, 4096 bytes in 5 ms count as 4096 / 0.004 = 1.024 MB/s. An
            // exchange no longer than the latency would divide by zero or give a negative rate, so
            // it counts as kFastest.
            rates.push_back(transfer > 0 ? static_cast<double>(s.bytes) / transfer : kFastest);
        }
        // Only the middle element needs its sorted place; for an even count that is the upper of
        // the two middle ones.
        std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
        m.bandwidth = std::min(kFastest, rates[rates.size() / 2]);
    }
    return m;
}

std::string LinkMeter::Describe() const {
    const LinkModel m = Model();
    // The counts are ring sizes, so they stop at kWindow however many exchanges were noted.
    auto how = [](bool given, std::size_t samples) {
        if (given)
            return std::string("given");
        if (samples == 0)
            return std::string("assumed");
        return "measured over " + std::to_string(samples) + " round trips";
    };
    char latency[32], bandwidth[32];
    std::snprintf(latency, sizeof latency, "%.3g ms", m.latency * 1000);
    std::snprintf(bandwidth, sizeof bandwidth, "%.3g MB/s", m.bandwidth / 1e6);
    return std::string("latency ") + latency + " (" +
           how(givenLatency_.has_value(), small_.size()) + "), bandwidth " + bandwidth + " (" +
           how(givenBandwidth_.has_value(), large_.size()) + ")";
}

}  // namespace velto::gdb
