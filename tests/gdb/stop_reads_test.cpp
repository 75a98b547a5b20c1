// SPDX-License-Identifier: Apache-2.0
// A session's reads at each stop against the fake server: what a stop read
// arrives at the next stop in one pipelined batch, a change is read afresh,
// and the meter learns the link from the exchanges.
#include <gtest/gtest.h>

#include <vector>

#include "host/gdb/client.h"
#include "host/gdb/memory_cache.h"
#include "host/gdb/readonly_overlay.h"
#include "host/gdb/stop_reads.h"
#include "tests/gdb/fake_gdb_server.h"

namespace {

using velto::ByteRange;
using velto::gdb::Client;
using velto::gdb::LinkMeter;
using velto::gdb::MemoryCache;
using velto::gdb::ReadOnlyOverlay;
using velto::gdb::StopReads;

constexpr uint32_t kRam = 0x20000000;

TEST(StopReadsTest, WhatAStopReadComesInOneBatchAtTheNextAndIsNeverStale) {
    fakegdb::Server server;
    fakegdb::AddCortexMDescription(server.target());
    server.target().MapPattern(kRam, 0x10000);
    auto c = Client::Connect("127.0.0.1", server.port());
    ASSERT_TRUE(c) << c.error().message;
    Client client = std::move(*c);
    MemoryCache cache(client);
    LinkMeter meter;
    StopReads reads(client, cache, meter, {{kRam, 0x8000}});

    // Task-record-like reads spread over RAM, and one outside the memory
    // that may be planned (it must never be fetched ahead).
    auto readAll = [&] {
        std::vector<uint8_t> word(4);
        for (uint32_t i = 0; i < 40; ++i) {
            EXPECT_TRUE(cache.Read(kRam + 0x100 + i * 0x180, word));
            EXPECT_TRUE(cache.Read(kRam + 0x110 + i * 0x180, word));
        }
        EXPECT_TRUE(cache.Read(kRam + 0x9000, word));
        return word;
    };
    ASSERT_TRUE(reads.AtStop());
    readAll();
    ASSERT_TRUE(client.Step());  // a stop: the cache is dropped

    // The target changed a word that the last stop read.
    *server.target().At(kRam + 0x100) ^= 0xFF;
    server.ClearPackets();
    auto batch = reads.AtStop();
    ASSERT_TRUE(batch) << batch.error().message;
    EXPECT_EQ(batch->rounds.size(), 1u);
    EXPECT_GE(batch->learnedBytes, 40u * 8);
    const auto sent = server.CountPrefix("m");
    EXPECT_EQ(sent, batch->Packets());
    for (const ByteRange& p : batch->AllPackets())
        EXPECT_LE(p.End(), kRam + 0x8000u);
    // A second call at the same stop sends nothing.
    ASSERT_TRUE(reads.AtStop());
    readAll();
    EXPECT_EQ(server.CountPrefix("m"), sent + 1)
        << "the readers' reads came with the batch, all but the one outside";
    std::vector<uint8_t> word(4);
    ASSERT_TRUE(cache.Read(kRam + 0x100, word));
    EXPECT_EQ(word[0], *server.target().At(kRam + 0x100)) << "stale";
    // The batch's round trip told the meter something.
    EXPECT_NE(meter.Describe().find("measured"), std::string::npos) << meter.Describe();
}

// The stops of a session as a debugger meets them: at connect the thread
// list is walked before the halt reason is asked (so before that stop's
// batch), the code near the PC is checked against the program once, and a
// stop may read nothing at all (an interrupt that stepped out of a handler
// before the stop was reported). Every later stop still gets the walk in
// one round trip, and never the check's block.
TEST(StopReadsTest, EveryStopAfterConnectGetsTheWalkInOneRoundTrip) {
    constexpr uint32_t kFlash = 0x1000;
    fakegdb::Server server;
    fakegdb::AddCortexMDescription(server.target());
    server.target().MapPattern(kFlash, 0x400);
    server.target().MapPattern(kRam, 0x10000);
    auto c = Client::Connect("127.0.0.1", server.port());
    ASSERT_TRUE(c) << c.error().message;
    Client client = std::move(*c);
    MemoryCache cache(client);
    LinkMeter meter(0.001, 1e6);
    StopReads reads(client, cache, meter, {{kRam, 0x10000}, {kFlash, 0x400}});
    std::vector<uint8_t> code(0x400);
    for (uint32_t i = 0; i < code.size(); ++i)
        code[i] = *server.target().At(kFlash + i);
    ReadOnlyOverlay overlay(cache, {{kFlash, code, "program"}});
    overlay.TrustVerified({});  // no qCRC: checked block by block

    // 30 records of 64 bytes 0x100 apart: 24 bytes of each are read.
    auto walk = [&] {
        std::vector<uint8_t> field(24), word(4);
        for (uint32_t i = 0; i < 30; ++i)
            EXPECT_TRUE(cache.Read(kRam + 0x1000 + i * 0x100, field));
        EXPECT_TRUE(overlay.Read(kFlash + 0x10, word));
    };
    walk();  // at connect, before the halt reason
    ASSERT_TRUE(reads.AtStop());
    EXPECT_EQ(reads.plan().learned().size(), 0u) << "the walk is this stop's own";

    for (int stop = 0; stop < 3; ++stop) {
        ASSERT_TRUE(client.Step());
        const uint64_t before = client.stats().roundTrips;
        server.ClearPackets();
        auto batch = reads.AtStop();
        ASSERT_TRUE(batch) << batch.error().message;
        EXPECT_EQ(batch->rounds.size(), 1u) << "stop " << stop;
        EXPECT_EQ(batch->learnedBytes, 30u * 24) << "stop " << stop;
        EXPECT_EQ(batch->Packets(), 30u) << "no gap of 232 bytes is worth bridging";
        for (const ByteRange& p : batch->AllPackets())
            EXPECT_GE(p.address, kRam) << "the checked code block is not read again";
        if (stop == 1)
            continue;  // this stop reads nothing
        walk();
        EXPECT_EQ(client.stats().roundTrips - before, 1u) << "stop " << stop;
        EXPECT_EQ(server.CountPrefix("m"), 30u) << "stop " << stop;
    }
}

}  // namespace
