// SPDX-License-Identifier: Apache-2.0
// What the link to a GDB server costs, for choosing what to read at a stop:
// every round trip waits the link's latency once, every byte on the wire
// (either direction) takes 1 / bandwidth. A debug probe's link is anything
// from a USB probe at 0.1 ms and several MB/s to a networked probe at
// 20 ms; loopback to an emulator is far faster than either.
//
// LinkMeter learns the two figures from timed exchanges (at connect, then
// from the traffic); a figure the user gave stays as given.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velto::gdb {

struct LinkModel {
    double latency = 0.001;  // seconds per round trip
    double bandwidth = 1e6;  // bytes per second on the wire

    // Wire bytes of one 'm' exchange besides the two hex digits per byte:
    // "$mADDRESS,LENGTH#cc" and its acknowledgement, the reply's '$', "#cc"
    // and its acknowledgement.
    static constexpr uint32_t kPacketFraming = 22;

    static uint64_t WireBytes(uint64_t memoryBytes, uint64_t packets) {
        return 2 * memoryBytes + uint64_t{kPacketFraming} * packets;
    }
    double Seconds(uint64_t roundTrips, uint64_t wireBytes) const {
        return static_cast<double>(roundTrips) * latency +
               static_cast<double>(wireBytes) / bandwidth;
    }
    // Memory bytes whose hex digits take as long as one round trip waits:
    // what reading more in place of asking again may cost at most.
    uint64_t BytesPerRoundTrip() const;
    // How far a read that missed is widened past what was asked (in
    // bytes, at most chunk): what half a round trip buys, since the next
    // miss nearby would cost a whole one.
    std::size_t MissReadAhead(std::size_t chunk) const;
    // "1.0 ms, 1.00 MB/s".
    std::string Describe() const;
};

class LinkMeter {
  public:
    // Figures given by the user; the others are measured.
    LinkMeter(std::optional<double> latency = std::nullopt,
              std::optional<double> bandwidth = std::nullopt)
        : givenLatency_(Usable(latency)), givenBandwidth_(Usable(bandwidth)) {}

    // One round trip: the wire bytes both ways and the seconds from the
    // first byte sent to the last byte received.
    void Note(uint64_t wireBytes, double seconds);

    // The measured figures where there are samples for them, the given
    // ones, else the defaults of LinkModel. The latency is the quickest
    // small exchange of the recent ones (what a round trip costs at
    // least, the far end's own work included); the bandwidth comes from
    // the recent large exchanges, each less that latency.
    LinkModel Model() const;
    bool latencyMeasured() const { return !givenLatency_ && !small_.empty(); }
    bool bandwidthMeasured() const { return !givenBandwidth_ && !large_.empty(); }
    // What the model is made of, for the log: each figure with "given",
    // "measured over N round trips" or "assumed".
    std::string Describe() const;

    // Exchanges of at most this many wire bytes time the latency; of at
    // least kLargeBytes, the bandwidth.
    static constexpr uint64_t kSmallBytes = 512;
    static constexpr uint64_t kLargeBytes = 2048;
    static constexpr std::size_t kWindow = 32;  // samples kept of each kind

  private:
    // A given figure that is not a finite positive number (NaN, inf) is
    // none: measured instead.
    static std::optional<double> Usable(std::optional<double> v) {
        return v && std::isfinite(*v) && *v >= 0 ? v : std::nullopt;
    }
    struct Sample {
        uint64_t bytes;
        double seconds;
    };
    static void Keep(std::vector<Sample>& ring, std::size_t& next, Sample s);

    std::optional<double> givenLatency_;
    std::optional<double> givenBandwidth_;
    std::vector<Sample> small_, large_;
    std::size_t nextSmall_ = 0, nextLarge_ = 0;
    uint64_t samples_ = 0;
};

}  // namespace velto::gdb
