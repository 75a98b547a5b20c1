// SPDX-License-Identifier: Apache-2.0
// The crash capture's stream chunks put back together: chunks among other
// bytes, lost, damaged, of two cores, or claiming more than they carry.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/dump/core_chunks.h"

namespace {

using velto::dump::AssembleChunks;
using velto::dump::MissingText;

using Bytes = std::vector<uint8_t>;

void Put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

// One chunk as the firmware's stream writer makes it.
Bytes Chunk(uint32_t id, uint32_t index, uint32_t count, const Bytes& core, uint32_t payload) {
    const uint32_t at = index * payload;
    const uint32_t length = std::min<uint32_t>(payload, static_cast<uint32_t>(core.size()) - at);
    Bytes c;
    Put32(c, 0x4B484356);
    c.push_back(1);
    c.push_back(28);
    c.push_back(static_cast<uint8_t>(length));
    c.push_back(static_cast<uint8_t>(length >> 8));
    Put32(c, id);
    Put32(c, index);
    Put32(c, count);
    Put32(c, static_cast<uint32_t>(core.size()));
    uLong crc = crc32(0, c.data(), 24);
    crc = crc32(crc, core.data() + at, length);
    Put32(c, static_cast<uint32_t>(crc));
    c.insert(c.end(), core.begin() + at, core.begin() + at + length);
    return c;
}

Bytes Core(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return b;
}

// 5 chunks of 10 bytes, the last of 3: 43 bytes.
const Bytes kCore = Core(43, 1);
constexpr uint32_t kId = 0xC0DE0001;

Bytes Stream(std::initializer_list<uint32_t> indexes, const std::string& between = "") {
    Bytes s(between.begin(), between.end());
    for (uint32_t i : indexes) {
        const Bytes c = Chunk(kId, i, 5, kCore, 10);
        s.insert(s.end(), c.begin(), c.end());
        s.insert(s.end(), between.begin(), between.end());
    }
    return s;
}

TEST(CoreChunks, PutsTheCoreTogetherFromStreamsInAnyOrderAmongOtherBytes) {
    // Out of order, split over two files, with log text (and a lone "VCHK")
    // between the chunks, one chunk twice.
    const std::vector<Bytes> streams = {Stream({3, 0, 4}, "boot: ok VCHK\r\n"), Stream({1, 2, 0})};
    auto a = AssembleChunks(streams);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a.value().core, kCore);
    EXPECT_EQ(a.value().coreId, kId);
    EXPECT_EQ(a.value().missingCount, 0u);
}

TEST(CoreChunks, NamesTheMissingIndexesAsRanges) {
    struct Case {
        std::initializer_list<uint32_t> have;
        std::string missing;
    };
    const Case cases[] = {
        {{0, 2, 4}, "1, 3"},
        {{4}, "0-3"},
        {{0}, "1-4"},
    };
    for (const Case& c : cases) {
        const std::vector<Bytes> streams = {Stream(c.have)};
        auto a = AssembleChunks(streams);
        ASSERT_TRUE(a.ok()) << a.error().message;
        EXPECT_TRUE(a.value().core.empty());
        EXPECT_EQ(MissingText(a.value()), c.missing);
    }
}

TEST(CoreChunks, SkipsDamagedChunksAndSaysSo) {
    Bytes s = Stream({0, 1, 2, 3, 4});
    s[28 + 3] ^= 0xFF;       // a payload byte of chunk 0: its CRC no longer holds
    s.resize(s.size() - 1);  // chunk 4 cut short
    const std::vector<Bytes> streams = {s};
    auto a = AssembleChunks(streams);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(MissingText(a.value()), "0, 4");
    ASSERT_FALSE(a.value().warnings.empty());
    EXPECT_NE(a.value().warnings[0].find("2 damaged chunks"), std::string::npos);
}

TEST(CoreChunks, ChunksOfTwoCoresNeedTheId) {
    const Bytes other = Core(5, 9);
    Bytes s = Stream({0, 1, 2, 3, 4});
    const Bytes c = Chunk(0x22222222, 0, 1, other, 10);
    s.insert(s.end(), c.begin(), c.end());
    const std::vector<Bytes> streams = {s};
    auto mixed = AssembleChunks(streams);
    ASSERT_FALSE(mixed.ok());
    EXPECT_NE(mixed.error().message.find("22222222 (1 chunk), c0de0001 (5 chunks)"),
              std::string::npos);
    auto chosen = AssembleChunks(streams, 0x22222222u);
    ASSERT_TRUE(chosen.ok());
    EXPECT_EQ(chosen.value().core, other);
    EXPECT_FALSE(AssembleChunks(streams, 0x33333333u).ok());
}

TEST(CoreChunks, AChunkThatClaimsMoreThanItCarriesIsBounded) {
    // A chunk of a core of 4 billion chunks: the missing list stays short
    // and nothing of that size is allocated.
    const Bytes small = Core(10, 3);
    Bytes c = Chunk(kId, 0, 0xFFFFFFFF, small, 10);
    // Its size field claims 4 GiB; the CRC is made again for the header.
    c[20] = c[21] = c[22] = c[23] = 0xFF;
    uLong crc = crc32(0, c.data(), 24);
    crc = crc32(crc, c.data() + 28, 10);
    for (int i = 0; i < 4; i++) {
        c[24 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    const std::vector<Bytes> streams = {c};
    auto a = AssembleChunks(streams);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(a.value().missingCount, 0xFFFFFFFEu);
    EXPECT_EQ(a.value().missing.size(), 1000u);
    EXPECT_NE(MissingText(a.value()).find("1-1000 and 4294966294 more"), std::string::npos);
}

TEST(CoreChunks, PayloadsThatDoNotFitTheOthersAreLeftOut) {
    // Chunk 1 made with another payload size: it would put bytes in the
    // wrong place.
    Bytes s = Stream({0, 2, 3, 4});
    const Bytes odd = Chunk(kId, 1, 5, kCore, 8);
    s.insert(s.end(), odd.begin(), odd.end());
    const std::vector<Bytes> streams = {s};
    auto a = AssembleChunks(streams);
    ASSERT_TRUE(a.ok()) << a.error().message;
    EXPECT_EQ(MissingText(a.value()), "1");
    EXPECT_FALSE(a.value().warnings.empty());
}

TEST(CoreChunks, NoChunksIsAnError) {
    const std::vector<Bytes> streams = {Bytes{'h', 'i'}};
    EXPECT_FALSE(AssembleChunks(streams).ok());
}

}  // namespace
