// SPDX-License-Identifier: Apache-2.0
// The client against QEMU's own gdbstub, with a tiny Cortex-M3 program
// (mps2-an385): handshake, description, split reads, the unmapped-memory
// short read, halt before read, step, and the cache over a running target.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/gdb/client.h"
#include "host/gdb/memory_cache.h"

namespace {

using velto::gdb::Client;
using velto::gdb::Millis;

// QEMU in its own process, killed and reaped however the test ends.
class Qemu {
  public:
    // halted: wait for the debugger at the reset vector (-S); otherwise
    // the program runs from the start.
    explicit Qemu(uint16_t port, bool halted = true) {
        std::string gdb = "tcp:127.0.0.1:" + std::to_string(port);
        std::vector<const char*> argv = {VELTO_QEMU_ARM, "-M",           "mps2-an385", "-nographic",
                                         "-monitor",     "none",         "-serial",    "none",
                                         "-kernel",      VELTO_TEST_ELF, "-gdb",       gdb.c_str()};
        if (halted)
            argv.push_back("-S");
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execvp(VELTO_QEMU_ARM, const_cast<char* const*>(argv.data()));
            ::_exit(127);
        }
    }
    ~Qemu() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    Qemu(const Qemu&) = delete;
    Qemu& operator=(const Qemu&) = delete;

  private:
    pid_t pid_ = -1;
};

uint16_t FreePort() {
    auto l = velto::gdb::Listener::Listen("127.0.0.1", 0);
    return l ? l->port() : 0;
}

// Connects once QEMU listens; only a refused connection is tried again
// (a failed handshake is the test's failure).
velto::Result<Client> ConnectWhenUp(uint16_t port) {
    for (int i = 0;; ++i) {
        auto c = Client::Connect("127.0.0.1", port);
        if (c || c.error().code != velto::Errc::kConnect || i == 50)
            return c;
        std::this_thread::sleep_for(Millis(100));
    }
}

uint32_t Word(const std::vector<uint8_t>& b, std::size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
           uint32_t(b[at + 3]) << 24;
}

TEST(QemuGdbStub, ClientAndCacheOnARealStub) {
    uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    Qemu qemu(port);
    auto client = ConnectWhenUp(port);
    ASSERT_TRUE(client) << client.error().message;
    Client& c = *client;

    EXPECT_EQ(c.features().packetSize, 0x1000u);
    EXPECT_EQ(c.memoryChunk(), 2048u);
    EXPECT_EQ(c.state(), velto::gdb::TargetState::kHalted);
    ASSERT_NE(c.description().Find("xpsr"), nullptr);
    ASSERT_NE(c.description().Find("sp"), nullptr);

    auto pc = c.ReadRegister("pc");
    ASSERT_TRUE(pc) << pc.error().message;
    EXPECT_EQ(pc->AsU64(), 0x8u);  // the reset handler
    auto regs = c.ReadAllRegisters();
    ASSERT_TRUE(regs) << regs.error().message;
    EXPECT_EQ((*regs)[13].AsU64(), 0x20001000u);

    // The vector table, in a read split over two packets.
    std::vector<uint8_t> flash(4096);
    c.ResetStats();
    ASSERT_EQ(*c.Read(0, flash), 4096u);
    EXPECT_EQ(c.stats().memoryPackets, 2u);
    EXPECT_EQ(Word(flash, 0), 0x20001000u);
    EXPECT_EQ(Word(flash, 4), 0x9u);

    // RAM ends at 0x24000000 on this machine: a read across gives its part.
    std::vector<uint8_t> edge(8);
    EXPECT_EQ(*c.Read(0x23FFFFFC, edge), 4u);

    // The cache's packets of one read go out back to back: QEMU answers
    // them in order, in one round trip.
    velto::gdb::MemoryCache cache(c);
    std::vector<uint8_t> piped(4096);
    auto trips = c.stats().roundTrips;
    ASSERT_EQ(*cache.Read(0, piped), 4096u);
    EXPECT_EQ(c.stats().roundTrips, trips + 1);
    EXPECT_EQ(piped, flash);

    // Run, then read: the client halts the target first.
    ASSERT_TRUE(c.Continue());
    std::this_thread::sleep_for(Millis(100));
    std::vector<uint8_t> ram(8);
    ASSERT_EQ(*cache.Read(0x20000000, ram), 8u);
    EXPECT_EQ(c.state(), velto::gdb::TargetState::kHalted);
    EXPECT_EQ(Word(ram, 0), 0x11223344u);
    uint32_t count = Word(ram, 4);
    EXPECT_NE(count, 0u);

    // Cached while halted; dropped when the target runs again.
    auto packets = c.stats().memoryPackets;
    ASSERT_EQ(*cache.Read(0x20000004, std::span(ram).first(4)), 4u);
    EXPECT_EQ(c.stats().memoryPackets, packets);
    ASSERT_TRUE(c.Continue());
    std::this_thread::sleep_for(Millis(50));
    ASSERT_EQ(*cache.Read(0x20000004, std::span(ram).first(4)), 4u);
    EXPECT_NE(Word(ram, 0), count);

    auto step = c.Step();
    ASSERT_TRUE(step) << step.error().message;
    auto after = c.ReadRegister("pc");
    ASSERT_TRUE(after);
    EXPECT_GE(after->AsU64(), 0x10u);
    EXPECT_LE(after->AsU64(), 0x16u);
}

// Without -S the program runs when the client comes: the stub stops it at
// the first byte and sends a stop reply of its own before the handshake's
// replies.
TEST(QemuGdbStub, ConnectsToARunningTarget) {
    uint16_t port = FreePort();
    ASSERT_NE(port, 0);
    Qemu qemu(port, false);
    auto client = ConnectWhenUp(port);
    ASSERT_TRUE(client) << client.error().message;
    Client& c = *client;
    EXPECT_EQ(c.features().packetSize, 0x1000u);
    EXPECT_EQ(c.state(), velto::gdb::TargetState::kHalted);
    ASSERT_NE(c.description().Find("pc"), nullptr);
    std::vector<uint8_t> ram(8);
    ASSERT_EQ(*c.Read(0x20000000, ram), 8u);
    EXPECT_EQ(Word(ram, 0), 0x11223344u);
    EXPECT_NE(Word(ram, 4), 0u);  // the program's counter has run
}

}  // namespace
