// SPDX-License-Identifier: Apache-2.0
// The crash-dump stub: its replies as the proxy's GDB client sees them
// through the in-process link.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/dump/cpu_registers.h"
#include "host/dump/dump_stub.h"
#include "host/gdb/client.h"

namespace {

using velto::dump::CpuRegisters;

// The stub over a dump of 16 bytes of RAM at 0x20000000 and a program
// image at 0, as the proxy's client sees it.
class DumpServerTest : public testing::Test {
  protected:
    velto::gdb::Client Connect(velto::CpuPort port, std::optional<CpuRegisters> registers) {
        auto dump = std::make_shared<velto::dump::Dump>();
        dump->memory = std::make_unique<velto::ImageMemory>();
        velto::Region ram{0x20000000, std::vector<uint8_t>(16), "ram"};
        for (size_t i = 0; i < ram.bytes.size(); ++i)
            ram.bytes[i] = static_cast<uint8_t>(0xa0 + i);
        EXPECT_TRUE(dump->memory->AddImage(std::move(ram)));
        EXPECT_TRUE(dump->memory->AddProgram({0, std::vector<uint8_t>(8, 0x11), "program"}));
        dump->port = port;
        dump->registers = std::move(registers);
        velto::gdb::ClientOptions options;
        options.replyTimeout = velto::gdb::Millis(10000);
        auto client = velto::gdb::Client::Over(
            std::make_unique<velto::dump::DumpServer>(
                dump, [this](const std::string& line) { log.push_back(line); }),
            options);
        EXPECT_TRUE(client) << client.error().message;
        return std::move(*client);
    }

    std::vector<std::string> log;
};

TEST_F(DumpServerTest, DescribesThePortAndServesMemoryAndRegisters) {
    CpuRegisters regs;
    regs.Set("r0", 0x12345678);
    regs.Set("pc", 0x1a4);
    regs.Set("xpsr", 0x61000000);
    regs.Set("s2", 0x3f800000);
    regs.Set("s3", 0x40000000);
    auto client = Connect({true, true}, regs);
    EXPECT_EQ(client.state(), velto::gdb::TargetState::kHalted);
    const auto& desc = client.description();
    ASSERT_NE(desc.Find("xpsr"), nullptr);
    EXPECT_EQ(desc.Find("xpsr")->regnum, 25u);
    ASSERT_NE(desc.Find("d1"), nullptr);
    EXPECT_EQ(desc.Find("d1")->bitsize, 64u);
    EXPECT_NE(desc.Find("fpscr"), nullptr);

    // Memory: the RAM image, the program, and nothing invented past them.
    std::array<uint8_t, 32> buffer{};
    auto n = client.Read(0x2000000c, buffer);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 4u);
    EXPECT_EQ(buffer[0], 0xac);
    auto outside = client.Read(0x30000000, buffer);
    ASSERT_TRUE(outside) << outside.error().message;
    EXPECT_EQ(*outside, 0u);
    EXPECT_EQ(client.Transact("m30000000,4").value(), "E14");
    EXPECT_EQ(client.Transact("m4,8").value(), "11111111");

    // Registers: known ones, and 'x' digits for the rest.
    auto g = client.ReadAllRegistersHex();
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->size(), 17u * 8);
    EXPECT_EQ(g->substr(0, 8), "78563412");
    EXPECT_EQ(g->substr(8, 8), "xxxxxxxx");
    EXPECT_EQ(g->substr(15 * 8, 8), "a4010000");
    EXPECT_EQ(g->substr(16 * 8, 8), "00000061");
    EXPECT_EQ(client.Transact("p1b").value(), "0000803f00000040");  // d1 = s2, s3
    EXPECT_EQ(client.Transact("p1a").value(), std::string(16, 'x'));
    EXPECT_EQ(client.Transact("p50").value(), "E01");

    // gdb's reads of FPCCR and FPCAR, which this dump lacks: refused, and
    // the log says once how to take them.
    EXPECT_EQ(client.Transact("mE000EF34,4").value(), "E14");
    EXPECT_EQ(client.Transact("mE000EF00,40").value(), "E14");
    client.Close();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("--mem 0xE000EF34=FILE"), std::string::npos) << log[0];
}

TEST_F(DumpServerTest, RefusesToRunOrWriteAndSaysWhy) {
    auto client = Connect({false, false}, std::nullopt);
    ASSERT_NE(client.description().Find("cpsr"), nullptr);
    EXPECT_EQ(client.description().Find("d0"), nullptr);
    EXPECT_EQ(client.ReadAllRegistersHex().value(), std::string(17 * 8, 'x'));
    // Steps are offered, so that gdb asks for one and hears the reason
    // rather than planting breakpoints of its own.
    EXPECT_TRUE(client.features().vContSupported && client.features().vContStep);
    for (const char* run : {"c", "s", "C05", "S05", "vCont;c", "vCont;s:1"}) {
        EXPECT_EQ(client.Transact(run).value(), "E.a crash dump cannot run or step") << run;
    }
    EXPECT_EQ(client.Transact("Z0,100,2").value().rfind("E.", 0), 0u);
    EXPECT_EQ(client.Transact("M20000000,1:00").value(), "E.a crash dump cannot be written");
    EXPECT_EQ(client.Transact("P0=00000000").value(), "E.a crash dump cannot be written");
    // Monitor commands: a console line naming the proxy's own, then OK.
    EXPECT_EQ(client.Transact("qRcmd,7265736574").value(), "OK");
    EXPECT_NE(client.TakeConsoleOutput().find("monitor velto help"), std::string::npos);
    // The state is unchanged: the target is stopped.
    EXPECT_EQ(client.Transact("?").value(), "T05");
    // No FPU on this port: nothing to say of its FP context.
    EXPECT_EQ(client.Transact("mE000EF34,4").value(), "E14");
    client.Close();
    // Each kind of refusal is logged once.
    EXPECT_EQ(log.size(), 3u);
}

}  // namespace
