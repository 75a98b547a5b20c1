// SPDX-License-Identifier: Apache-2.0
// Every suspended task's saved frame fetched exactly, by its port's shape
// and the frame's own EXC_RETURN, in at most two round trips.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "host/gdb/client.h"
#include "host/gdb/memory_cache.h"
#include "host/proxy/saved_frames.h"
#include "tests/gdb/fake_gdb_server.h"

namespace {

using velto::ByteRange;
using velto::proxy::FrameShape;
using velto::proxy::TaskThread;

constexpr uint32_t kRam = 0x20000000;

TEST(SavedFramesTest, ExactFramesBasicThenExtendedWhereTheFrameSaysSo) {
    fakegdb::Server server;
    fakegdb::AddCortexMDescription(server.target());
    server.target().Map(kRam, std::vector<uint8_t>(0x4000, 0));
    // Four tasks: basic frames at 0x400 and 0x800, an extended one at
    // 0xC00 (EXC_RETURN 0xFFFFFFED, bit 4 clear), the running one at
    // 0x1000 and a frame whose stack pointer is outside RAM.
    auto setWord = [&](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            *server.target().At(at + i) = static_cast<uint8_t>(v >> (8 * i));
    };
    setWord(kRam + 0x400 + 36, 0xFFFFFFFD);
    setWord(kRam + 0x800 + 36, 0xFFFFFFFD);
    setWord(kRam + 0xC00 + 36, 0xFFFFFFED);
    std::vector<TaskThread> tasks(5);
    const uint32_t sps[] = {0x400, 0x800, 0xC00, 0x1000, 0};
    for (uint32_t i = 0; i < 5; ++i) {
        tasks[i].id = 0x100 + i;
        tasks[i].stackPointer = sps[i] ? kRam + sps[i] : 0x40000000;
    }
    FrameShape shape;
    shape.kind = FrameShape::Kind::kExcReturn;
    shape.extended = 208;

    for (const velto::gdb::LinkModel link :
         {velto::gdb::LinkModel{0.0001, 4e6}, velto::gdb::LinkModel{0.02, 1e6}}) {
        SCOPED_TRACE(link.Describe());
        auto c = velto::gdb::Client::Connect("127.0.0.1", server.port());
        ASSERT_TRUE(c) << c.error().message;
        velto::gdb::MemoryCache cache(*c);
        server.ClearPackets();
        const std::vector<ByteRange> ram = {{kRam, 0x4000}};
        ASSERT_TRUE(velto::proxy::FetchSavedFrames(cache, tasks, 0x103, shape, ram, link));
        std::vector<ByteRange> asked;
        for (const std::string& p : server.PacketsStartingWith("m")) {
            unsigned a = 0, n = 0;
            ASSERT_EQ(std::sscanf(p.c_str(), "m%x,%x", &a, &n), 2);
            asked.push_back({a, n});
        }
        // The cheap link reads basic frames, then the extended one's rest;
        // the slow one reads every frame whole at once; never the control
        // word at the start, which no register comes from.
        const std::vector<ByteRange> want =
            link.latency < 0.01
                ? std::vector<ByteRange>{{kRam + 0x404, 68},
                                         {kRam + 0x804, 68},
                                         {kRam + 0xC04, 68},
                                         {kRam + 0xC00 + 72, 208 - 72}}
                : std::vector<ByteRange>{
                      {kRam + 0x404, 204}, {kRam + 0x804, 204}, {kRam + 0xC04, 204}};
        ASSERT_EQ(asked.size(), want.size());
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(asked[i].address, want[i].address) << i;
            EXPECT_EQ(asked[i].size, want[i].size) << i;
        }
        // Cached now: asked again, nothing goes out.
        ASSERT_TRUE(velto::proxy::FetchSavedFrames(cache, tasks, 0x103, shape, ram, link));
        EXPECT_EQ(server.CountPrefix("m"), want.size());
    }
}

// The words the plausibility checks take each saved PC from, per frame kind:
// an ARM task resumes at its kind word unless the tick switched it out
// whole; a Cortex-M frame holds its PC in the hardware's words.
TEST(SavedFramesTest, TheSavedPcsWordsByTheFramesKind) {
    constexpr uint32_t kSwitch = 0x00010100;
    struct Case {
        const char* name;
        FrameShape::Kind kind;
        uint32_t kinds[3];  // the kind word of each task's frame
        std::vector<ByteRange> want;
    };
    const uint32_t a = kRam + 0x400, b = kRam + 0x800, c = kRam + 0xC00;
    const Case cases[] = {
        {"ARM: blocked, then switched out whole at the switch point and past it",
         FrameShape::Kind::kSwitchPoint,
         {0x00010234, kSwitch, kSwitch + 12},
         {{a + 36, 4}, {b + 36, 4}, {c + 36, 4}, {b + 64, 4}, {c + 64, 4}}},
        {"Cortex-M with an FPU: basic, basic, extended",
         FrameShape::Kind::kExcReturn,
         {0xFFFFFFFD, 0xFFFFFFFD, 0xFFFFFFED},
         {{a + 36, 32}, {b + 36, 32}, {c + 36, 32}, {c + 128, 4}}},
        {"Cortex-M without one",
         FrameShape::Kind::kFixed,
         {0xFFFFFFFD, 0xFFFFFFFD, 0xFFFFFFED},
         {{a + 36, 32}, {b + 36, 32}, {c + 36, 32}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fakegdb::Server server;
        fakegdb::AddCortexMDescription(server.target());
        server.target().Map(kRam, std::vector<uint8_t>(0x1000, 0));
        const uint32_t sps[] = {a, b, c};
        for (int t = 0; t < 3; ++t) {
            for (int i = 0; i < 4; ++i)
                *server.target().At(sps[t] + 36 + i) = static_cast<uint8_t>(k.kinds[t] >> (8 * i));
        }
        FrameShape shape;
        shape.kind = k.kind;
        shape.switchPoint = kSwitch;
        auto client = velto::gdb::Client::Connect("127.0.0.1", server.port());
        ASSERT_TRUE(client) << client.error().message;
        velto::gdb::MemoryCache cache(*client);
        server.ClearPackets();
        ASSERT_TRUE(cache.WillRead(velto::proxy::SavedPcWords(sps, shape)));
        ASSERT_TRUE(velto::proxy::FetchExtendedPcs(cache, sps, shape));
        std::vector<ByteRange> asked;
        for (const std::string& p : server.PacketsStartingWith("m")) {
            unsigned at = 0, n = 0;
            ASSERT_EQ(std::sscanf(p.c_str(), "m%x,%x", &at, &n), 2);
            asked.push_back({at, n});
        }
        ASSERT_EQ(asked.size(), k.want.size());
        for (std::size_t i = 0; i < asked.size(); ++i) {
            EXPECT_EQ(asked[i].address, k.want[i].address) << i;
            EXPECT_EQ(asked[i].size, k.want[i].size) << i;
        }
    }
}

}  // namespace
