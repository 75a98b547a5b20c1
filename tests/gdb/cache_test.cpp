// SPDX-License-Identifier: Apache-2.0
// The memory cache against the fake server: the plug-in's reads cost few
// packets, missing ranges are fetched whole, and the cache is dropped when
// the target runs, steps or is written.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "host/gdb/client.h"
#include "host/gdb/memory_cache.h"
#include "tests/gdb/fake_gdb_server.h"

namespace {

using fakegdb::Target;
using velto::gdb::CacheOptions;
using velto::gdb::Client;
using velto::gdb::MemoryCache;
using velto::gdb::Millis;

constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kRamSize = 0x10000;

class CacheTest : public testing::Test {
  protected:
    void SetUp() override {
        fakegdb::AddCortexMDescription(server.target());
        server.target().MapPattern(kRam, kRamSize);
        velto::gdb::ClientOptions o;
        o.replyTimeout = Millis(2000);
        auto c = Client::Connect("127.0.0.1", server.port(), o);
        ASSERT_TRUE(c) << c.error().message;
        client.emplace(std::move(*c));
        server.ClearPackets();
    }
    std::size_t Packets() { return server.CountPrefix("m"); }
    // Reads through the cache and checks the bytes against the model.
    std::size_t ReadChecked(MemoryCache& cache, uint32_t address, std::size_t size) {
        std::vector<uint8_t> buf(size, 0xEE);
        auto n = cache.Read(address, buf);
        EXPECT_TRUE(n) << n.error().message;
        if (!n)
            return 0;
        for (std::size_t i = 0; i < size; ++i) {
            uint8_t* b = server.target().At(address + uint32_t(i));
            uint8_t want = i < *n && b ? *b : 0xEE;
            EXPECT_EQ(buf[i], want) << "byte " << i << " of a read at " << address;
            if (buf[i] != want)
                break;
        }
        return *n;
    }

    fakegdb::Server server;
    std::optional<Client> client;
};

TEST_F(CacheTest, TaskWalkNameStackAndFrameCostFewPackets) {
    MemoryCache cache(*client);
    const uint32_t task = kRam + 0x1234;
    // Seven member reads of a task structure: one packet.
    for (uint32_t off : {0u, 4u, 8u, 12u, 16u, 20u, 60u})
        ReadChecked(cache, task + off, 4);
    EXPECT_EQ(Packets(), 1u);
    // A name read one byte at a time right after it: no further packet.
    for (uint32_t i = 0; i < 50; ++i)
        ReadChecked(cache, task + 0x80 + i, 1);
    EXPECT_EQ(Packets(), 1u);
    // A 4 KiB stack at an unaligned address elsewhere: exactly two packets.
    const uint32_t stack = kRam + 0x6008;
    auto trips = client->stats().roundTrips;
    ReadChecked(cache, stack, 4096);
    EXPECT_EQ(Packets(), 3u);
    EXPECT_EQ(client->stats().roundTrips, trips + 1);  // both packets at once
    // The saved frame inside it: served from the cache.
    for (uint32_t i = 0; i < 18; ++i)
        ReadChecked(cache, stack + 0xF00 + 4 * i, 4);
    EXPECT_EQ(Packets(), 3u);
    EXPECT_EQ(cache.stats().packets, 3u);
    EXPECT_EQ(client->stats().memoryPackets, 3u);
    EXPECT_GE(cache.stats().hits, 7u + 50u + 18u - 2u);
}

TEST_F(CacheTest, MissingRangeIsFetchedWithTheFewestPackets) {
    CacheOptions o;
    o.readAhead = false;
    MemoryCache cache(*client, o);
    // Pieces cached here and there, then one read across them: each gap
    // between cached pieces is one packet, a long gap the fewest maximal ones.
    ReadChecked(cache, kRam + 0x100, 8);
    ReadChecked(cache, kRam + 0x200, 8);
    EXPECT_EQ(Packets(), 2u);
    server.ClearPackets();
    auto trips = client->stats().roundTrips;
    ReadChecked(cache, kRam + 0x100, 0x100 + 6000);
    EXPECT_EQ(client->stats().roundTrips, trips + 1);  // all four in one batch
    // [0x140,0x200) and [0x240,0x1970) (widened to a block end): 1 + 3 packets.
    auto ms = server.PacketsStartingWith("m");
    EXPECT_EQ(ms, (std::vector<std::string>{"m20000140,c0", "m20000240,800", "m20000a40,800",
                                            "m20001240,740"}));
    server.ClearPackets();
    ReadChecked(cache, kRam + 0x100, 0x100 + 6000);
    EXPECT_EQ(Packets(), 0u);
}

TEST_F(CacheTest, DownwardWalksAndHolesBetweenFetchesCostNoPacketsOfTheirOwn) {
    {
        // A task list that runs from the last structure of an array to the
        // first, seven member reads each: about the packets the array needs,
        // not one per structure.
        MemoryCache cache(*client);
        cache.RecordAccesses(true);
        constexpr uint32_t kArray = kRam + 0x1000, kStride = 80, kTasks = 64;
        for (uint32_t k = kTasks; k-- > 0;) {
            for (uint32_t off : {0u, 4u, 8u, 12u, 13u, 14u, 15u})
                ReadChecked(cache, kArray + k * kStride + off, off < 12 ? 4 : 1);
        }
        const auto minimal = velto::gdb::MinimalPacketCount(cache.accesses(), 2048);
        EXPECT_EQ(minimal, 3u);
        EXPECT_LE(Packets(), minimal + 1);
    }
    server.ClearPackets();
    {
        // A miss just above cached data takes the hole between along, so
        // that a later read across both costs nothing.
        MemoryCache cache(*client);
        ReadChecked(cache, kRam + 0x8010, 4);  // [0x8000, 0x8800)
        ReadChecked(cache, kRam + 0x89A8, 4);  // from 0x8800, not from 0x8980
        EXPECT_EQ(Packets(), 2u);
        ReadChecked(cache, kRam + 0x8000, 0x1000);
        EXPECT_EQ(Packets(), 2u);
    }
}

TEST_F(CacheTest, DroppedWhenTheTargetRunsStepsOrIsWritten) {
    struct Case {
        const char* name;
        std::function<void(Client&, MemoryCache&)> action;
    };
    const uint8_t one = 1;
    const Case cases[] = {
        {"continue", [](Client& c, MemoryCache&) { ASSERT_TRUE(c.Continue()); }},
        {"step", [](Client& c, MemoryCache&) { ASSERT_TRUE(c.Step()); }},
        {"write through the cache",
         [&](Client&, MemoryCache& m) { ASSERT_TRUE(m.Write(kRam + 0x8000, std::span(&one, 1))); }},
        {"write by the client",
         [&](Client& c, MemoryCache&) { ASSERT_TRUE(c.Write(kRam + 0x8000, std::span(&one, 1))); }},
        {"write passed through",
         [](Client& c, MemoryCache&) { ASSERT_TRUE(c.Transact("M20008000,1:01")); }},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        MemoryCache cache(*client);
        const uint32_t at = kRam + 0x40;
        ReadChecked(cache, at, 4);
        // The target changes the word behind the cache's back...
        ++*server.target().At(at);
        std::vector<uint8_t> buf(4);
        ASSERT_TRUE(cache.Read(at, buf));
        EXPECT_NE(buf[0], *server.target().At(at)) << "not cached at all";
        // ...and after the action the cache shows the new value.
        auto before = Packets();
        cs.action(*client, cache);
        ReadChecked(cache, at, 4);
        EXPECT_EQ(Packets(), before + 1);
        EXPECT_EQ(client->state(), velto::gdb::TargetState::kHalted);
    }
}

TEST_F(CacheTest, ShortReadsAtTheEndOfReadableMemory) {
    MemoryCache cache(*client);
    const uint32_t end = kRam + kRamSize;
    // Read-ahead runs into unmapped memory: the asked-for bytes still come.
    EXPECT_EQ(ReadChecked(cache, end - 8, 4), 4u);
    // Part readable: the count stops at the first unreadable byte.
    EXPECT_EQ(ReadChecked(cache, end - 2, 4), 2u);
    EXPECT_EQ(ReadChecked(cache, end - 100, 3000), 100u);
    EXPECT_EQ(ReadChecked(cache, end, 4), 0u);
    // A read that starts in cached bytes and runs off the end.
    EXPECT_EQ(ReadChecked(cache, end - 6, 16), 6u);

    // A pipelined batch whose second packet fails: the first one's bytes
    // count, the rest is narrowed down.
    cache.Invalidate();
    EXPECT_EQ(ReadChecked(cache, end - 3000, 4000), 3000u);

    // After a widened packet failed, later misses there are not widened
    // into the failure again: one packet each, not two.
    cache.Invalidate();
    ASSERT_EQ(ReadChecked(cache, end - 64, 4), 4u);
    server.ClearPackets();
    ASSERT_EQ(ReadChecked(cache, end - 60, 4), 4u);
    ASSERT_EQ(ReadChecked(cache, end - 56, 4), 4u);
    EXPECT_EQ(Packets(), 2u);
}

TEST_F(CacheTest, LinkErrorsPassThrough) {
    MemoryCache cache(*client);
    server.SetHandler([](const std::string&) { return fakegdb::Server::Reply{"", true}; });
    std::vector<uint8_t> buf(4);
    auto n = cache.Read(kRam, buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().code, velto::Errc::kClosed);
}

TEST_F(CacheTest, WithoutPipeliningEachPacketIsARoundTrip) {
    CacheOptions o;
    o.pipeline = 1;
    MemoryCache cache(*client, o);
    auto trips = client->stats().roundTrips;
    ReadChecked(cache, kRam + 0x100, 5000);
    EXPECT_EQ(Packets(), 3u);
    EXPECT_EQ(client->stats().roundTrips, trips + 3);
}

TEST(MinimalPacketCount, GreedyCoverOfTheBytesUsed) {
    using velto::ByteRange;
    struct Case {
        const char* name;
        std::vector<ByteRange> ranges;
        uint64_t expected;
    };
    const Case cases[] = {
        {"nothing", {}, 0},
        {"one byte", {{0x100, 1}}, 1},
        {"one full packet", {{0x100, 2048}}, 1},
        {"one byte more", {{0x100, 2049}}, 2},
        {"near ones share a packet, in any order", {{0x8F0, 4}, {0x100, 4}, {0x500, 50}}, 1},
        {"overlapping", {{0x100, 3000}, {0x200, 100}, {0x900, 2000}}, 2},
        {"far apart", {{0x100, 4}, {0x10000, 4}}, 2},
        {"chained across a boundary", {{0, 2040}, {2040, 16}, {4090, 10}}, 3},
        {"end of the address space", {{0xFFFFFF00, 0x100}}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(velto::gdb::MinimalPacketCount(c.ranges, 2048), c.expected);
    }
}

TEST_F(CacheTest, RecordsTheRangesAskedFor) {
    MemoryCache cache(*client);
    cache.RecordAccesses(true);
    ReadChecked(cache, kRam + 8, 4);
    ReadChecked(cache, kRam + 0x20, 100);
    ASSERT_EQ(cache.accesses().size(), 2u);
    EXPECT_EQ(cache.accesses()[1].address, kRam + 0x20);
    EXPECT_EQ(cache.accesses()[1].size, 100u);
    EXPECT_EQ(velto::gdb::MinimalPacketCount(cache.accesses(), client->memoryChunk()), 1u);
}

TEST_F(CacheTest, WidenLimitBoundsAMissAndTakeAccessesStartsAfresh) {
    MemoryCache cache(*client);
    cache.RecordAccesses(true);
    // A fast link: a miss is widened by at most what the limit allows, in
    // both directions together.
    cache.SetWidenLimit(100);
    ReadChecked(cache, kRam + 0x1234, 4);
    auto sent = server.Packets();
    ASSERT_EQ(sent.size(), 1u);
    unsigned address = 0, length = 0;
    ASSERT_EQ(std::sscanf(sent[0].c_str(), "m%x,%x", &address, &length), 2) << sent[0];
    EXPECT_LE(address, kRam + 0x1234);
    EXPECT_GE(address + length, kRam + 0x1238u);
    EXPECT_LE(length, 104u);
    EXPECT_EQ(cache.TakeAccesses().size(), 1u);
    EXPECT_TRUE(cache.accesses().empty());
    ReadChecked(cache, kRam + 0x1234, 4);
    EXPECT_EQ(cache.TakeAccesses().size(), 1u);
}

TEST_F(CacheTest, WillReadFetchesInOneRoundTripAndItsReadsAreNotLearned) {
    MemoryCache cache(*client);
    cache.RecordAccesses(true);
    const velto::ByteRange ahead[] = {{kRam + 0x100, 16}, {kRam + 0x900, 16}, {kRam + 0x1100, 16}};
    const uint64_t roundTrips = client->stats().roundTrips;
    ASSERT_TRUE(cache.WillRead(ahead).ok());
    EXPECT_EQ(server.Packets().size(), 3u);  // exactly the ranges
    EXPECT_EQ(client->stats().roundTrips - roundTrips, 1u);
    server.ClearPackets();
    for (const velto::ByteRange& r : ahead)
        ReadChecked(cache, r.address + 4, 8);
    EXPECT_TRUE(server.Packets().empty());  // served from the batch
    EXPECT_TRUE(cache.accesses().empty());  // a one-off: nothing to learn
    // Reads that reach past the ranges are the reader's own.
    ReadChecked(cache, kRam + 0x10C, 8);
    EXPECT_EQ(cache.TakeAccesses().size(), 1u);
    // Dropped with the cache: the same bytes read afresh are learned.
    cache.Invalidate();
    ReadChecked(cache, kRam + 0x104, 8);
    EXPECT_EQ(cache.TakeAccesses().size(), 1u);
}

}  // namespace
