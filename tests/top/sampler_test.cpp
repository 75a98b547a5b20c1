// SPDX-License-Identifier: Apache-2.0
// The live look at the tasks against the fake GDB server: what one look
// reads and costs, that a change of the list is seen at the next look,
// the stack marks, and the non-stop path that never halts.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "fake_gdb_server.h"
#include "fake_kernel.h"
#include "host/gdb/client.h"
#include "host/gdb/packets.h"
#include "host/top/sampler.h"
#include "host/top/watch.h"

namespace {

using velto::top::Sample;
using velto::top::Sampler;

// Drives the task sampler, and the watch built on it, against a GDB server in the same process
// whose memory holds a small hand-made kernel. The fixture maps three tasks into that memory; a
// test changes the kernel between two looks, takes the next look and compares the sample with what
// it wrote. The server's packet log is the second source of truth: it shows what a look cost,
// which memory it touched and whether the target was let go. Tests that need a misbehaving or
// unusual server put a handler in front of the default replies. They go through Watch, which also
// reports events such as a stop, a lost link or an exit.
class SamplerTest : public ::testing::Test {
  protected:
    SamplerTest() : kernel(server.target()) {
        fakegdb::AddCortexMDescription(server.target());
        // The stack depths 64, 96 and 40 and the flash name of task 1 are repeated as plain
        // numbers in the tests below, so a change here must be made there too.
        kernel.Task(0, "Idle", 1, 64);
        kernel.Task(1, "Sensor", 50, 96, true);
        kernel.Task(2, "Logger", 20, 40);
        kernel.List({0, 1, 2});
        kernel.Current(1);
        kernel.Time(1000);
    }

    velto::gdb::Client Connect() {
        auto client = velto::gdb::Client::Connect("127.0.0.1", server.port());
        EXPECT_TRUE(client) << client.error().message;
        return std::move(*client);
    }

    Sample Take(Sampler& sampler, velto::gdb::Client& client) {
        auto sample = sampler.Take(client);
        EXPECT_TRUE(sample) << sample.error().message;
        // The target runs again after every look.
        EXPECT_EQ(client.state(), velto::gdb::TargetState::kRunning);
        // A failed look has already been recorded by the EXPECT; the empty Sample lets the test go
        // on.
        return sample ? *sample : Sample{};
    }

    // The reference points into s, so the sample must outlive its use. A temporary passed straight
    // in lasts only to the end of the full expression.
    static const velto::top::TaskSample& Named(const Sample& s, const std::string& name) {
        const auto it = std::find_if(s.tasks.begin(), s.tasks.end(),
                                     [&](const auto& t) { return t.name == name; });
        EXPECT_NE(it, s.tasks.end()) << name;
        return *it;
    }

    // The last packet resumed the target (recorded before it is acknowledged).
    bool Resumed() {
        const auto packets = server.Packets();
        return !packets.empty() && (packets.back() == "c" || packets.back() == "vCont;c");
    }

    // The 'm' requests sent since the last ClearPackets.
    std::vector<velto::ByteRange> Reads() {
        std::vector<velto::ByteRange> out;
        for (const std::string& p : server.PacketsStartingWith("m")) {
            // A request reads "m<address>,<length>", both in hex: in "m20000000,14" the comma is
            // at index 9, so the address is the 8 characters from index 1 and the length is 0x14.
            const auto comma = p.find(',');
            out.push_back({*velto::gdb::ParseHexU32(p.substr(1, comma - 1)),
                           *velto::gdb::ParseHexU32(p.substr(comma + 1))});
        }
        return out;
    }

    // Must be declared before kernel, whose constructor maps its regions into this server's
    // target. Members are built in declaration order.
    fakegdb::Server server;
    topfake::Kernel kernel;
    // Declares the 0x100 bytes at kFlash as memory that does not change, which is what lets a name
    // there be read just once.
    velto::top::SamplerOptions options{.constant = {{topfake::kFlash, 0x100}}};
};

TEST_F(SamplerTest, ReadsTheRecordsAndThenOneHaltAndOneBatchPerLook) {
    auto client = Connect();
    Sampler sampler(topfake::Layout(), options);
    Sample first = Take(sampler, client);
    ASSERT_EQ(first.tasks.size(), 3u);
    EXPECT_EQ(first.time, 1000u);
    EXPECT_EQ(first.current, topfake::Record(1));
    const auto& sensor = Named(first, "Sensor");
    EXPECT_EQ(sensor.priority, 50u);
    EXPECT_EQ(sensor.stackSize, topfake::kStackSize);
    // The mark is an address, not a byte count: the stack of slot 1 is 0x20002100 to 0x20002200,
    // and 96 bytes used put it at 0x200021A0.
    EXPECT_EQ(sensor.highWater, topfake::StackBottom(1) + topfake::kStackSize - 96);
    EXPECT_TRUE(first.halted);

    kernel.Run({{1, 7}}, 10);
    // Cleared after the first look, which has extra work such as the full stack scans, so the
    // counts below belong to the second look alone.
    server.ClearPackets();
    Sample second = Take(sampler, client);
    EXPECT_EQ(Named(second, "Sensor").execTotal, 7u);
    // One interrupt, one pipelined batch, one resume: two round trips.
    EXPECT_EQ(server.CountPrefix("\x03"), 1u);
    EXPECT_EQ(second.roundTrips, 2u);
    EXPECT_TRUE(Resumed());
    // The flash name is not read again; the RAM names are.
    for (const velto::ByteRange& r : Reads()) {
        EXPECT_FALSE(r.address >= topfake::kFlash && r.address < topfake::kFlash + 0x100)
            << std::hex << r.address;
    }
}

TEST_F(SamplerTest, AChangedListIsSeenAtTheNextLook) {
    auto client = Connect();
    Sampler sampler(topfake::Layout(), options);
    (void)Take(sampler, client);
    // A task created, one deleted, one renamed in place, a state changed,
    // the running task changed.
    kernel.Task(3, "Fresh", 60);
    // List rewrites the pNext links, so Logger in slot 2 drops out of the chain although its
    // record stays in memory untouched.
    kernel.List({3, 0, 1});
    // Writes the new name over the old one at the same address. The record's Name pointer does not
    // change, so only reading the text again can show the rename.
    kernel.Task(0, "Idler", 1);
    kernel.Field(1, "Stat", 0x08);
    kernel.Current(3);
    const Sample s = Take(sampler, client);
    std::vector<std::string> names;
    for (const auto& t : s.tasks) {
        names.push_back(t.name.value_or("?"));
    }
    // The tasks come in the order of the kernel's list, not of their slots.
    EXPECT_EQ(names, (std::vector<std::string>{"Fresh", "Idler", "Sensor"}));
    EXPECT_EQ(Named(s, "Sensor").stat, 0x08);
    EXPECT_EQ(s.current, topfake::Record(3));
}

TEST_F(SamplerTest, StacksAreReadOnlyJustBelowTheirMarks) {
    auto client = Connect();
    Sampler sampler(topfake::Layout(), options);
    (void)Take(sampler, client);
    // The first look scans the stacks in full; only the reads after it are bound to the window.
    server.ClearPackets();
    (void)Take(sampler, client);
    for (const velto::ByteRange& r : Reads()) {
        // The stacks are the highest region the fake kernel maps, so this one comparison singles
        // out their reads. An address of 0x20002150 gives 0x150 / 0x100, slot 1.
        if (r.address >= topfake::kStacks) {
            const int slot = static_cast<int>((r.address - topfake::kStacks) / topfake::kStackSize);
            const uint32_t mark = topfake::StackBottom(slot) + topfake::kStackSize -
                                  (slot == 0   ? 64
                                   : slot == 1 ? 96
                                               : 40);
            // The whole read must lie between mark - stackWindow and the mark: bytes above it are
            // known to be used already.
            EXPECT_GE(r.address, mark - options.stackWindow) << slot;
            EXPECT_LE(r.address + r.size, mark) << slot;
        }
    }
    // The task goes 150 bytes deeper: the mark follows, window by window.
    kernel.Use(2, 190);
    const Sample s = Take(sampler, client);
    EXPECT_EQ(Named(s, "Logger").highWater, topfake::StackBottom(2) + topfake::kStackSize - 190);
    // All of it: the stack is exhausted.
    kernel.Use(2, topfake::kStackSize);
    // With no fill byte left the search stops at the stack's lowest address, 0x20002200 for slot
    // 2.
    EXPECT_EQ(Named(Take(sampler, client), "Logger").highWater, topfake::StackBottom(2));
}

TEST_F(SamplerTest, NewStacksAreScannedAFewPerLook) {
    auto client = Connect();
    // Room for two stacks of 256 bytes in one look: of the three new ones, the last has to wait
    // for the second look.
    options.firstScanBytes = 2 * topfake::kStackSize;
    Sampler sampler(topfake::Layout(), options);
    const auto pending = [](const Sample& s) {
        return std::count_if(s.tasks.begin(), s.tasks.end(),
                             [](const auto& t) { return t.stackPending; });
    };
    const Sample first = Take(sampler, client);
    EXPECT_EQ(pending(first), 1);
    // A pending stack has no mark at all, rather than a provisional one.
    EXPECT_FALSE(first.tasks[2].highWater);
    const Sample second = Take(sampler, client);
    EXPECT_EQ(pending(second), 0);
    EXPECT_EQ(second.tasks[2].highWater, topfake::StackBottom(2) + topfake::kStackSize - 40);
    // A stack larger than the budget is scanned in a look of its own.
    options.firstScanBytes = topfake::kStackSize / 2;
    // A new sampler knows no marks, so all three stacks are new to it. The budget is now 128
    // bytes, less than one stack, yet each look must still finish one: 2, 1, then 0 pending.
    Sampler small(topfake::Layout(), options);
    EXPECT_EQ(pending(Take(small, client)), 2);
    EXPECT_EQ(pending(Take(small, client)), 1);
    EXPECT_EQ(pending(Take(small, client)), 0);
}

TEST_F(SamplerTest, ABrokenListIsCutAndSaid) {
    auto client = Connect();
    Sampler sampler(topfake::Layout(), options);
    // Slot 2 is the end of the list, so each task is met once before the chain returns to slot 0;
    // the sample must hold three tasks, without repeats.
    kernel.Field(2, "pNext", topfake::Record(0));  // back to the start
    Sample looped = Take(sampler, client);
    EXPECT_EQ(looped.tasks.size(), 3u);
    ASSERT_TRUE(looped.listTrouble);
    EXPECT_NE(looped.listTrouble->find("loop"), std::string::npos);
    // The tasks found before the bad link are kept, and the message must name the address that
    // could not be followed. The same sampler is used, so the earlier loop must not linger.
    kernel.Field(2, "pNext", 0x60000000);  // unmapped
    Sample cut = Take(sampler, client);
    EXPECT_EQ(cut.tasks.size(), 3u);
    ASSERT_TRUE(cut.listTrouble);
    EXPECT_NE(cut.listTrouble->find("0x60000000"), std::string::npos);
}

// A server in non-stop mode answers reads while the target runs.
TEST_F(SamplerTest, NonStopServerIsReadWithoutHalting) {
    // Has to be set before the watch opens, since the client learns the server's features when it
    // connects.
    server.target().supported += ";QNonStop+";
    server.SetHandler([this](const std::string& p) {
        fakegdb::Target& t = server.target();
        if (p == "QNonStop:1") {
            return fakegdb::Server::Packet("OK");
        }
        // In non-stop mode a resume is acknowledged with OK at once; in all-stop mode the reply
        // would be the next stop.
        if (p == "vCont;c") {
            t.running = true;
            return fakegdb::Server::Packet("OK");
        }
        // The running flag is cleared just for the call, so Default answers the read as it would
        // for a halted target, and is then set again.
        if (t.running && p[0] == 'm') {
            t.running = false;
            auto reply = server.Default(p);
            t.running = true;
            return reply;
        }
        return server.Default(p);
    });
    auto watch = velto::top::Watch::Open(topfake::Layout(), {"127.0.0.1", server.port()});
    ASSERT_TRUE(watch) << watch.error().message;
    // Shares are differences between two looks, so this one only provides the starting counters.
    velto::top::Refresh first = (*watch)->Next();
    kernel.Run({{1, 30}, {2, 10}}, 50);
    velto::top::Refresh second = (*watch)->Next();
    EXPECT_EQ(second.mode, "non-stop");
    EXPECT_EQ(second.pausedMs, 0);
    ASSERT_EQ(second.tasks.size(), 3u);
    // Of the 50 ticks, Sensor ran 30, which is 60%. Logger ran 10, and the remaining 10 belong to
    // no task, which makes the idle share 20%.
    EXPECT_DOUBLE_EQ(*second.tasks[1].cpu, 60.0);
    EXPECT_DOUBLE_EQ(*second.idleCpu, 20.0);
    EXPECT_EQ(server.CountPrefix("\x03"), 0u);
    EXPECT_EQ(server.CountPrefix("QNonStop:1"), 1u);
    EXPECT_TRUE(server.target().running);
}

TEST_F(SamplerTest, AStopOfItsOwnIsSaidAndTheTargetResumed) {
    // Shared between the test body and the server's handler, hence atomic.
    std::atomic<bool> breakpoint = false;
    server.SetHandler([&](const std::string& p) {
        if (breakpoint && (p == "c" || p == "vCont;c")) {
            breakpoint = false;  // runs into a breakpoint at once
            return fakegdb::Server::Packet("T05thread:01;swbreak:;");
        }
        return server.Default(p);
    });
    auto watch = velto::top::Watch::Open(topfake::Layout(), {"127.0.0.1", server.port()});
    ASSERT_TRUE(watch) << watch.error().message;
    // Set only after Open, so that the breakpoint is not hit by a resume made while connecting.
    breakpoint = true;
    // The stop answers the resume that ends this look, after its data was taken, so it is the next
    // refresh that reports it.
    EXPECT_TRUE((*watch)->Next().events.empty());
    server.ClearPackets();
    kernel.Run({{1, 10}}, 10);
    const velto::top::Refresh r = (*watch)->Next();
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].kind, "stopped");
    // The number comes from the T05 stop reply: signal 5, a trap.
    EXPECT_NE(r.events[0].text.find("signal 5"), std::string::npos) << r.events[0].text;
    EXPECT_EQ(r.tasks.size(), 3u);
    EXPECT_TRUE(Resumed());
}

TEST_F(SamplerTest, ALostLinkIsSaidAndRestored) {
    std::atomic<bool> drop = false;
    server.SetHandler([&](const std::string& p) {
        if (drop && p[0] == 'm') {
            // One read only: the connection made afterwards has to work.
            drop = false;
            server.target().running = false;  // the next connection halts it, as QEMU's
            return fakegdb::Server::Reply{"", true};
        }
        return server.Default(p);
    });
    auto watch = velto::top::Watch::Open(topfake::Layout(), {"127.0.0.1", server.port()});
    ASSERT_TRUE(watch) << watch.error().message;
    EXPECT_TRUE((*watch)->Next().linkUp);
    drop = true;
    // The refresh that loses the link reports just that; the next one reconnects.
    const velto::top::Refresh lost = (*watch)->Next();
    EXPECT_FALSE(lost.linkUp);
    ASSERT_EQ(lost.events.size(), 1u);
    EXPECT_EQ(lost.events[0].kind, "link-lost");
    const velto::top::Refresh back = (*watch)->Next();
    EXPECT_TRUE(back.linkUp);
    ASSERT_FALSE(back.events.empty());
    EXPECT_EQ(back.events[0].kind, "link-back");
    EXPECT_EQ(back.tasks.size(), 3u);
    (*watch)->Close();
    // Closing the watch must leave the target running, also over a restored link.
    EXPECT_TRUE(Resumed());
}

// The end of what can be watched is said once and named: a target that
// exits (QEMU's W reply at the halt), and a server whose port refuses the
// connection once the link is lost (QEMU quit). A link lost while the
// server still listens is restored, as above.
TEST_F(SamplerTest, ATargetThatExitedOrAServerGoneEndsTheWatch) {
    server.SetHandler([&](const std::string& p) {
        // The interrupt is a bare 0x03 byte, and W00 says the process exited with status 0.
        return p == "\x03" ? fakegdb::Server::Packet("W00") : server.Default(p);
    });
    auto watch = velto::top::Watch::Open(topfake::Layout(), {"127.0.0.1", server.port()});
    ASSERT_TRUE(watch) << watch.error().message;
    EXPECT_TRUE((*watch)->Next().linkUp);  // halted at the connection, then resumed
    const velto::top::Refresh exited = (*watch)->Next();
    EXPECT_FALSE(exited.linkUp);
    ASSERT_EQ(exited.events.size(), 1u);
    EXPECT_EQ(exited.events[0].kind, "exited");
    const std::string name = "127.0.0.1:" + std::to_string(server.port());
    EXPECT_EQ((*watch)->Ended(), "the target at " + name + " has exited");
    EXPECT_TRUE((*watch)->Next().events.empty());  // said once

    // Held by pointer so that it can be destroyed in mid-test, which closes its port.
    auto gone = std::make_unique<fakegdb::Server>();
    fakegdb::AddCortexMDescription(gone->target());
    {
        // Kernel holds only a reference to the target; the memory it mapped stays there after this
        // scope.
        topfake::Kernel other(gone->target());
        other.Task(0, "Idle", 1, 64);
        other.List({0});
    }
    const uint16_t port = gone->port();
    gone->SetHandler([&](const std::string& p) {
        return p[0] == 'm' ? fakegdb::Server::Reply{"", true} : gone->Default(p);
    });
    velto::top::WatchOptions options;
    // Kept short so that the loop below sees the end well inside its 10 seconds.
    options.serverGone = velto::gdb::Millis(100);
    auto watched = velto::top::Watch::Open(topfake::Layout(), {"127.0.0.1", port}, options);
    ASSERT_TRUE(watched) << watched.error().message;
    EXPECT_EQ((*watched)->Next().events.at(0).kind, "link-lost");
    gone.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    velto::top::Refresh last;
    // Stops right after the refresh that ended the watch, so last holds the one with the closing
    // event. The deadline keeps a watch that never ends from hanging the test.
    while (!(*watched)->Ended() && std::chrono::steady_clock::now() < deadline) {
        last = (*watched)->Next();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(last.events.size(), 1u);
    EXPECT_EQ(last.events[0].kind, "ended");
    EXPECT_EQ((*watched)->Ended(), "the GDB server at 127.0.0.1:" + std::to_string(port) +
                                       " is gone: its port refuses the connection");
}

}  // namespace
