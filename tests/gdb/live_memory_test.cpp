// The host toolkit's memory interface over a live link.
#include <gtest/gtest.h>

#include <vector>

#include "host/gdb/live_memory.h"
#include "tests/gdb/fake_gdb_server.h"

namespace {

using velto::gdb::Client;
using velto::gdb::LiveMemory;

// Reads target memory through the toolkit's general memory interface, with a real client talking
// to the in-process server. The same steps run with and without the cache, and the server's packet
// record shows how many reads went over the link.
constexpr uint32_t kRam = 0x20000000;

Client Connect(fakegdb::Server& server) {
    // The target is filled in before the client connects, as the server thread reads it from then
    // on.
    fakegdb::AddCortexMDescription(server.target());
    server.target().MapPattern(kRam, 0x1000);
    auto c = Client::Connect("127.0.0.1", server.port());
    EXPECT_TRUE(c) << c.error().message;
    return std::move(c.value());
}

TEST(LiveMemory, CachedAndUncachedReadsWithShortReadsAndLinkErrors) {
    for (bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "uncached");
        fakegdb::Server server;
        LiveMemory memory(Connect(server), cached);
        velto::MemorySource& host = memory;
        EXPECT_EQ(memory.cache() != nullptr, cached);
        std::vector<uint8_t> buf(8, 0xEE);
        server.ClearPackets();
        ASSERT_EQ(host.Read(kRam + 0x10, std::span(buf).first(4)), 4u);
        ASSERT_EQ(host.Read(kRam + 0x14, std::span(buf).first(4)), 4u);
        // Both reads fall close together, so one fetch serves them when cached.
        EXPECT_EQ(server.CountPrefix("m"), cached ? 1u : 2u);
        EXPECT_EQ(buf[0], fakegdb::Target::PatternByte(kRam + 0x14));
        // Only four bytes are mapped from here on; a short read is not a link error.
        EXPECT_EQ(host.Read(kRam + 0xFFC, buf), 4u);
        EXPECT_FALSE(memory.lastError());

        // Drops the connection without answering.
        server.SetHandler([](const std::string&) { return fakegdb::Server::Reply{"", true}; });
        EXPECT_EQ(host.Read(kRam + 0x800, buf), 0u);
        ASSERT_TRUE(memory.lastError());
        EXPECT_EQ(memory.lastError()->code, velto::gdb::Errc::kClosed);
    }
}

}  // namespace
