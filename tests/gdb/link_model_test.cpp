// SPDX-License-Identifier: Apache-2.0
// The link's latency and bandwidth as LinkMeter learns them from timed round
// trips, and what the model makes of them.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "host/gdb/link_model.h"

namespace {

using velto::gdb::LinkMeter;
using velto::gdb::LinkModel;

// One probe link: small exchanges cost the latency, large ones the latency
// and their bytes.
void Feed(LinkMeter& meter, double latency, double bandwidth, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        meter.Note(40, latency * (1.0 + 0.3 * (i % 3)));  // some slower than the link
        meter.Note(8000, latency + 8000 / bandwidth);
    }
}

TEST(LinkMeterTest, LearnsLatencyAndBandwidthOfEachProfile) {
    struct Case {
        double latency, bandwidth;
    } cases[] = {{0.0001, 4e6}, {0.001, 1e6}, {0.004, 2e5}, {0.02, 1e6}};
    for (const Case& c : cases) {
        LinkMeter meter;
        Feed(meter, c.latency, c.bandwidth, 10);
        const LinkModel m = meter.Model();
        EXPECT_NEAR(m.latency, c.latency, c.latency * 0.01) << c.latency;
        EXPECT_NEAR(m.bandwidth, c.bandwidth, c.bandwidth * 0.01) << c.latency;
        EXPECT_TRUE(meter.latencyMeasured() && meter.bandwidthMeasured());
    }
}

TEST(LinkMeterTest, FollowsALinkThatChangesAndKeepsGivenFigures) {
    LinkMeter meter;
    Feed(meter, 0.0001, 4e6, 10);
    // The probe moved to the network: once the old samples are out of the
    // window, the new figures rule.
    Feed(meter, 0.02, 1e6, static_cast<int>(LinkMeter::kWindow));
    EXPECT_NEAR(meter.Model().latency, 0.02, 0.0002);
    EXPECT_NEAR(meter.Model().bandwidth, 1e6, 1e4);

    LinkMeter given(0.004, 2e5);
    Feed(given, 0.0001, 4e6, 10);
    EXPECT_EQ(given.Model().latency, 0.004);
    EXPECT_EQ(given.Model().bandwidth, 2e5);
    EXPECT_FALSE(given.latencyMeasured() || given.bandwidthMeasured());
    EXPECT_NE(given.Describe().find("given"), std::string::npos) << given.Describe();
}

TEST(LinkMeterTest, UnmeasuredFiguresAreAssumedAndNonsenseIsIgnored) {
    LinkMeter meter;
    meter.Note(100, -1.0);
    meter.Note(100, std::numeric_limits<double>::quiet_NaN());
    const LinkModel m = meter.Model();
    EXPECT_EQ(m.latency, LinkModel{}.latency);
    EXPECT_EQ(m.bandwidth, LinkModel{}.bandwidth);
    EXPECT_NE(meter.Describe().find("assumed"), std::string::npos) << meter.Describe();
    // Figures given that are not finite are not taken: a NaN would become
    // an integer of any value in the read plan.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const auto& [latency, bandwidth] :
         {std::pair{nan, 1e6}, std::pair{0.001, nan}, std::pair{inf, inf}}) {
        const LinkModel given = LinkMeter(latency, bandwidth).Model();
        EXPECT_TRUE(std::isfinite(given.latency) && std::isfinite(given.bandwidth));
        EXPECT_LT(given.BytesPerRoundTrip(), uint64_t{1} << 40);
    }
    // Loopback: large replies as quick as small ones give a finite, huge
    // bandwidth, never a division by zero.
    LinkMeter loopback;
    loopback.Note(40, 0.00003);
    loopback.Note(8000, 0.00003);
    EXPECT_TRUE(std::isfinite(loopback.Model().bandwidth));
    EXPECT_GE(loopback.Model().bandwidth, 1e8);
}

TEST(LinkModelTest, ReadAheadOnAMissFollowsWhatARoundTripCosts) {
    const std::size_t chunk = 2048;
    EXPECT_EQ((LinkModel{0.0001, 4e6}.MissReadAhead(chunk)), 100u);
    EXPECT_EQ((LinkModel{0.001, 1e6}.MissReadAhead(chunk)), 250u);
    EXPECT_EQ((LinkModel{0.02, 1e6}.MissReadAhead(chunk)), chunk);  // at most a packet
    EXPECT_EQ((LinkModel{0.00003, 1e9}.MissReadAhead(chunk)), chunk);
}

}  // namespace
