// SPDX-License-Identifier: Apache-2.0
// The live target over the fake GDB server: endpoint parsing, memory that
// halts the target and is cached until it resumes, link failures kept for
// the caller, and CPU registers by name.
#include "host/live/live_target.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "tests/gdb/fake_gdb_server.h"

namespace {

using velto::live::Endpoint;
using velto::live::LiveOptions;
using velto::live::LiveTarget;

// Answers every symbol query with "not found". That is enough here because these tests read memory
// by plain address and registers by name.
class NoSymbols final : public velto::SymbolSource {
  public:
    std::optional<velto::Extent> Global(std::string_view) const override { return std::nullopt; }
    std::optional<velto::Extent> Member(std::string_view, std::string_view) const override {
        return std::nullopt;
    }
    std::optional<uint32_t> TypeSize(std::string_view) const override { return std::nullopt; }
};

// Returns null when the connection fails, after recording the reason. Callers assert on the
// pointer before using it. A handler or register description that should affect the connection
// must be set on the server before this call.
std::unique_ptr<LiveTarget> ConnectTo(fakegdb::Server& server) {
    auto target =
        LiveTarget::Connect(std::make_unique<NoSymbols>(), Endpoint{"127.0.0.1", server.port()});
    EXPECT_TRUE(target) << (target ? "" : target.error().message);
    return target ? std::move(*target) : nullptr;
}

TEST(LiveTarget, RefusedConnectionNamesTheServer) {
    fakegdb::RefusingPort refusing;
    const uint16_t port = refusing.port();
    LiveOptions options;
    // The port keeps refusing, so a short retry time keeps the test brief.
    options.connectRetry = velto::gdb::Millis(200);
    auto target =
        LiveTarget::Connect(std::make_unique<NoSymbols>(), Endpoint{"127.0.0.1", port}, options);
    ASSERT_FALSE(target);
    EXPECT_NE(target.error().message.find("127.0.0.1:" + std::to_string(port)), std::string::npos);
}

// Counts the packets at the fake server to tell a cached read from a fetched one. The byte 0x03 is
// the interrupt request of the GDB remote protocol, and packets starting with "m" are memory
// reads.
TEST(LiveTarget, ReadsHaltTheTargetAndStayCachedUntilItResumes) {
    fakegdb::Server server;
    fakegdb::AddCortexMDescription(server.target());
    server.target().MapPattern(0x20000000, 0x1000);
    auto target = ConnectTo(server);
    ASSERT_TRUE(target);
    velto::MemorySource& memory = target->Memory();

    ASSERT_TRUE(target->Resume().ok());
    EXPECT_TRUE(target->Running());
    // Forgets the traffic of connecting and resuming, so the single interrupt counted below can
    // only come from the read.
    server.ClearPackets();
    std::array<uint8_t, 16> bytes{};
    ASSERT_EQ(*memory.Read(0x20000100, bytes), bytes.size());
    EXPECT_FALSE(target->Running());
    EXPECT_EQ(server.CountPrefix("\x03"), 1u);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The pattern depends on the address, so bytes fetched from a wrong place would show up.
        EXPECT_EQ(bytes[i], fakegdb::Target::PatternByte(0x20000100 + uint32_t(i)));
    }

    // Halted and cached: the same bytes again cost no packet.
    const size_t memoryPackets = server.CountPrefix("m");
    // These 8 bytes, 0x20000104 to 0x2000010B, lie inside the 16 read before, so the cache can
    // answer in full.
    ASSERT_EQ(*memory.Read(0x20000104, std::span(bytes).first(8)), 8u);
    EXPECT_EQ(server.CountPrefix("m"), memoryPackets);

    // Resuming drops the cache: the next read halts and fetches again.
    ASSERT_TRUE(target->Resume().ok());
    ASSERT_EQ(*memory.Read(0x20000104, std::span(bytes).first(8)), 8u);
    // The count runs on from the first read, so 2 means exactly one more halt.
    EXPECT_EQ(server.CountPrefix("\x03"), 2u);
    EXPECT_GT(server.CountPrefix("m"), memoryPackets);
}

TEST(LiveTarget, UnreadableMemoryIsAShortReadNotAnError) {
    fakegdb::Server server;
    fakegdb::AddCortexMDescription(server.target());
    server.target().MapPattern(0x20000000, 0x100);
    auto target = ConnectTo(server);
    ASSERT_TRUE(target);
    std::array<uint8_t, 32> bytes{};
    // The mapping ends at 0x200000FF. Of the 32 bytes asked for from 0x200000F0, only the first 16
    // exist.
    EXPECT_EQ(*target->Memory().Read(0x200000F0, bytes), 16u);
    // An address with nothing mapped still gives a successful result, with a count of zero.
    EXPECT_EQ(*target->Memory().Read(0x30000000, bytes), 0u);
}

TEST(LiveTarget, LinkFailureIsAnErrorNotAShortRead) {
    fakegdb::Server server;
    fakegdb::AddCortexMDescription(server.target());
    server.target().MapPattern(0x20000000, 0x100);
    // Connecting works as usual because other packets go to the default handler. The link breaks
    // at the first memory read, although the address itself is mapped.
    server.SetHandler([&server](const std::string& packet) {
        if (!packet.empty() && packet[0] == 'm') {
            return fakegdb::Server::Reply{"", true};  // drops the connection
        }
        return server.Default(packet);
    });
    auto target = ConnectTo(server);
    ASSERT_TRUE(target);
    std::array<uint8_t, 4> word{};
    auto read = target->Memory().Read(0x20000000, word);
    // Tells a lost link from unmapped memory, which would have given a count of zero instead of an
    // error.
    ASSERT_FALSE(read);
    EXPECT_FALSE(read.error().message.empty());
    // Later reads fail at once.
    EXPECT_FALSE(target->Memory().Read(0x20000000, word));
}

TEST(LiveTarget, CpuRegistersByNameAndBeyondTheGBlock) {
    fakegdb::Server server;
    fakegdb::AddCortexMDescription(server.target());
    // One FPU register after xpsr that 'g' does not carry, as QEMU's.
    std::string& core = server.target().annexes["arm-m-profile.xml"];
    // And a double register, as QEMU's VFP description has them.
    core.insert(core.find("</feature>"),
                "<reg name=\"s0\" bitsize=\"32\" regnum=\"26\"/>\n"
                "<reg name=\"d1\" bitsize=\"64\" regnum=\"27\"/>\n");
    // A "p" packet asks for one register by its hex number: 1a is 26, the s0 added above, and 1b
    // is 27, d1. The replies carry the bytes in little-endian order, so 44332211 stands for
    // 0x11223344.
    server.SetHandler([&server](const std::string& packet) {
        if (packet == "p1a") {
            return fakegdb::Server::Packet("44332211");
        }
        if (packet == "p1b") {
            return fakegdb::Server::Packet("0100a03f0000c0bf");
        }
        return server.Default(packet);
    });
    auto target = ConnectTo(server);
    ASSERT_TRUE(target);

    // Mixes upper and lower case, aliases such as sp and r13, and names that must have no value:
    // d0, s4 and s02.
    const std::vector<std::string> names = {"R4", "sp", "r13", "R15", "lr", "xPSR",
                                            "s0", "d0", "s2",  "S3",  "s4", "s02"};
    auto values = target->CpuRegisters(names);
    ASSERT_TRUE(values) << values.error().message;
    ASSERT_EQ(values->size(), names.size());
    // The fake server gives core register n the value 0x1000 + n, so r4 reads 0x1004, r13 reads
    // 0x100D and xpsr, number 16, reads 0x1010.
    EXPECT_EQ((*values)[0], 0x1004u);
    EXPECT_EQ((*values)[1], 0x100Du);
    EXPECT_EQ((*values)[2], 0x100Du);
    EXPECT_EQ((*values)[3], 0x100Fu);
    EXPECT_EQ((*values)[4], 0x100Eu);
    EXPECT_EQ((*values)[5], 0x1010u);
    EXPECT_EQ((*values)[6], 0x11223344u);
    // Having s0 alone does not make d0 available, and the missing value does not fail the whole
    // request.
    EXPECT_FALSE((*values)[7]);
    // d1 spans s2 and s3. Its first four reply bytes, 01 00 a0 3f, give 0x3FA00001 for s2, and the
    // last four give s3.
    EXPECT_EQ((*values)[8], 0x3FA00001u);  // low half of d1
    EXPECT_EQ((*values)[9], 0xBFC00000u);  // high half of d1
    EXPECT_FALSE((*values)[10]);           // d2 is not there
    // A leading zero is not accepted, so s02 is not another name for s2.
    EXPECT_FALSE((*values)[11]);
    auto all = target->CpuRegisters();
    ASSERT_TRUE(all) << all.error().message;
    // The list holds r0 to r15 and xpsr, which is 17 entries, then s0 at index 17 and d1 at index
    // 18. The halves s2 and s3 do not get entries of their own.
    ASSERT_EQ(all->size(), 19u);
    EXPECT_EQ(all->front().name, "r0");
    EXPECT_EQ((*all)[17].name, "s0");
    EXPECT_EQ((*all)[17].value, 0x11223344u);
    // A double register is listed whole, as one 64-bit value with the s3 half on top.
    EXPECT_EQ(all->back().value, 0xBFC000003FA00001u);
}

}  // namespace
