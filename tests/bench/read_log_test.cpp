/*
 * Checks two figures computed from a list of memory reads: how many distinct bytes they touch, and
 * the fewest fixed-size packets that could have fetched those bytes.
 */
#include "bench/read_log.h"

#include <gtest/gtest.h>

#include <vector>

namespace bench {
namespace {

// One list of reads with the results expected for it; what is printed when a check fails.
struct Case {
    const char* what;
    std::vector<ReadSpan> spans;
    uint32_t chunk;
    uint64_t packets;
    uint64_t bytes;
};

TEST(ReadLog, MinimumPacketsCoverEveryUsedByteWithTheFewestReads) {
    const Case cases[] = {
        {"nothing read", {}, 2048, 0, 0},
        {"one byte", {{0x1000, 1}}, 2048, 1, 1},
        {"exactly one packet", {{0x1000, 2048}}, 2048, 1, 2048},
        {"one byte more", {{0x1000, 2049}}, 2048, 2, 2049},
        {"repeated and overlapping reads count once",
         {{0x1000, 4}, {0x1000, 4}, {0x1002, 8}},
         2048,
         1,
         10},
        {"near reads share a packet", {{0x1000, 4}, {0x17FC, 4}}, 2048, 1, 8},
        {"a read just past the packet needs another", {{0x1000, 4}, {0x1800, 1}}, 2048, 2, 5},
        {"a packet's tail serves the next range",
         {{0x1000, 2050}, {0x1FFC, 4}},  // second packet covers 0x1800..0x1FFF
         2048,
         2,
         2054},
        {"order of the reads does not matter",
         {{0x9000, 4096}, {0x1000, 4}, {0x5000, 1}},
         2048,
         4,
         4101},
        {"touching ranges merge", {{0x1000, 1024}, {0x1400, 1024}}, 2048, 1, 2048},
        {"a read at the top of the address space", {{0xFFFFFFFC, 16}}, 2048, 1, 4},
    };
    // In the unordered case, 4096 bytes need two packets and the two small reads one each, giving
    // 4 packets and 4096 + 4 + 1 = 4101 bytes. At the top of the address space only the 4 bytes up
    // to 0xFFFFFFFF count.
    for (const Case& c : cases) {
        EXPECT_EQ(MinimumPackets(c.spans, c.chunk), c.packets) << c.what;
        EXPECT_EQ(DistinctBytes(c.spans), c.bytes) << c.what;
    }
}

}  // namespace
}  // namespace bench
