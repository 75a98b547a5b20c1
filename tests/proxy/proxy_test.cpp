// SPDX-License-Identifier: Apache-2.0
// The proxy's thread packets against a scripted kernel: task list, running
// task, descriptive texts, registers of suspended tasks in the upstream's
// register order, run control on the CPU, and what reaches the upstream.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/gdb/arm_registers.h"
#include "host/proxy/features.h"
#include "host/proxy/thread_view.h"
#include "tests/proxy/proxy_fixture.h"

namespace proxytest {
namespace {

using velto::HexBytes;

std::string Hex(std::string_view text) {
    return HexBytes(text);
}

std::string Hex2Byte(uint32_t v) {
    uint8_t b = static_cast<uint8_t>(v);
    return HexBytes(std::span(&b, 1));
}

// Packets of the upstream after the proxy's own handshake.
std::vector<std::string> AfterHandshake(fakegdb::Server& server) {
    auto all = server.Packets();
    std::vector<std::string> out;
    bool seen = false;
    for (auto& p : all) {
        if (seen)
            out.push_back(p);
        if (p == "?" && !seen)
            seen = true;
    }
    return out;
}

// gdb prints a thread's extra info and name as they come: control bytes of
// a target's task name are escaped in the one and replaced in the other.
// A name from target memory reaches gdb and lldb in one form, its control
// and stray bytes escaped, in every packet that carries it.
TEST_F(ProxyTest, TaskNamesReachGdbWithoutControls) {
    {
        std::lock_guard lock(kernel.mutex);
        kernel.list.tasks[1].name = "Wo\x1b[2J\r\nrker\xc2\x9b\xff";
    }
    const std::string shown = "Wo\\x1b[2J\\x0d\\x0arker\\xc2\\x9b\\xff";
    Start();
    RawGdb gdb = Gdb();
    EXPECT_EQ(gdb.Ask("qThreadExtraInfo,20000200"),
              Hex(shown + ": Waiting (event), priority 50, stack 64 / 256 @ 0x20000a00"));
    auto xml = gdb.Ask("qXfer:threads:read::0,fff");
    ASSERT_TRUE(xml);
    EXPECT_NE(xml->find("name=\"" + shown + "\""), std::string::npos) << *xml;
    EXPECT_EQ(gdb.Ask("qThreadStopInfo20000200"),
              "T00thread:20000200;hexname:" + Hex(shown) +
                  ";qname:" + Hex("Waiting (event), priority 50") + ";qkind:serial;");
    auto json = gdb.Ask("jThreadsInfo");
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("\"name\":\"Wo\\\\x1b[2J\\\\x0d\\\\x0arker\\\\xc2\\\\x9b\\\\xff\""),
              std::string::npos)
        << *json;
}

TEST_F(ProxyTest, ThreadListPacketsAnswerFromTheKernel) {
    Start();
    RawGdb gdb = Gdb();
    EXPECT_EQ(gdb.Ask("qfThreadInfo"), "m20000100,20000200,20000300");
    EXPECT_EQ(gdb.Ask("qsThreadInfo"), "l");
    EXPECT_EQ(gdb.Ask("qC"), "QC20000100");
    EXPECT_EQ(gdb.Ask("T20000200"), "OK");
    EXPECT_EQ(gdb.Ask("T20000400"), "E01");
    EXPECT_EQ(gdb.Ask("Tzz"), "E01");
    EXPECT_EQ(gdb.Ask("qThreadExtraInfo,20000200"),
              Hex("Worker: Waiting (event), priority 50, stack 64 / 256 @ 0x20000a00"));
    EXPECT_EQ(gdb.Ask("qThreadExtraInfo,20000400"), "E01");

    // The XML in small pieces, as gdb reads it when its buffer is short.
    std::string xml;
    for (int guard = 0; guard < 100; ++guard) {
        auto part = gdb.Ask("qXfer:threads:read::" + velto::gdb::HexU32(xml.size()) + ",40");
        ASSERT_TRUE(part && !part->empty());
        xml += part->substr(1);
        if ((*part)[0] == 'l')
            break;
        ASSERT_EQ((*part)[0], 'm');
    }
    EXPECT_NE(xml.find("<thread id=\"20000200\" core=\"0\" name=\"Worker\">Waiting (event), "
                       "priority 50, stack 64 / 256 @ 0x20000a00</thread>"),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("name=\"&lt;Log &amp; Co&gt;\""), std::string::npos) << xml;
    EXPECT_EQ(gdb.Ask("qXfer:threads:read::zz,10"), "E00");

    // None of it went upstream, and one refresh served every answer.
    for (auto& p : AfterHandshake(upstream))
        ADD_FAILURE() << "forwarded: " << p;
    std::lock_guard lock(kernel.mutex);
    EXPECT_EQ(kernel.refreshes, 1);
}

TEST_F(ProxyTest, SupportedFeaturesAreFilteredBothWays) {
    upstream.target().supported =
        "PacketSize=1000;qXfer:features:read+;QStartNoAckMode+;multiprocess+;vContSupported+";
    Start();
    RawGdb gdb = Gdb();
    EXPECT_EQ(gdb.Ask("qSupported:multiprocess+;swbreak+;fork-events+;xmlRegisters=arm"),
              "PacketSize=1000;qXfer:features:read+;vContSupported+;qXfer:threads:read+;"
              "QStartNoAckMode+");
    EXPECT_EQ(gdb.Ask("vCont?"), "vCont;c;C;s;S");  // known from the connect
    auto forwarded = AfterHandshake(upstream);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0], "qSupported:swbreak+;xmlRegisters=arm");
    // No acknowledgements from the OK on: the next thing after a packet is
    // its reply, and gdb's '+' for the OK is taken in stride.
    EXPECT_EQ(gdb.Ask("QStartNoAckMode"), "OK");
    ASSERT_TRUE(gdb.SendPacket("qC"));
    auto next = gdb.Next();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->kind, velto::gdb::WireEvent::Kind::kPacket);
    EXPECT_EQ(next->payload, "QC20000100");
}

// gdb reads the target description once per connection: it comes from the
// documents the proxy read at connect, target.xml naming the bare-metal OS
// ABI (without one gdb takes its default, often GNU/Linux, whose trampoline
// sniffers read each thread's code many times over).
TEST_F(ProxyTest, TheTargetDescriptionComesFromTheConnectAndNamesTheOsAbi) {
    const std::string profile = upstream.target().annexes["arm-m-profile.xml"];
    Start();
    RawGdb gdb = Gdb();
    // In pieces smaller than the document, as gdb reads it.
    const auto readWhole = [&](const std::string& annex) -> std::string {
        std::string text;
        for (int pieces = 0; pieces < 100; ++pieces) {
            auto part = gdb.Ask("qXfer:features:read:" + annex + ":" +
                                velto::gdb::HexU32(static_cast<uint32_t>(text.size())) + ",40");
            if (!part || part->empty() || ((*part)[0] != 'm' && (*part)[0] != 'l'))
                return "bad reply: " + part.value_or("none");
            text += part->substr(1);
            if ((*part)[0] == 'l')
                return text;
        }
        return "no end";
    };
    EXPECT_EQ(readWhole("target.xml"),
              "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
              "<target><architecture>arm</architecture><osabi>none</osabi>"
              "<xi:include href=\"arm-m-profile.xml\"/></target>");
    EXPECT_EQ(readWhole("arm-m-profile.xml"), profile);
    for (auto& p : AfterHandshake(upstream))
        ADD_FAILURE() << "forwarded: " << p;
    EXPECT_EQ(gdb.Ask("qXfer:features:read:target.xml:zz"), "E00");
    // A document the upstream did not give at connect is its to answer.
    ASSERT_TRUE(gdb.Ask("qXfer:features:read:other.xml:0,40").has_value());
    EXPECT_EQ(upstream.CountPrefix("qXfer:features:read:other.xml:0,40"), 1u);
}

// gdb asks the CPU's registers after every stop: they came with the stop's
// reads, and go upstream again only once the target has run.
TEST_F(ProxyTest, TheCpusRegistersComeWithTheStop) {
    Start();
    RawGdb gdb = Gdb();
    ASSERT_EQ(gdb.Ask("vCont;s"), "T05thread:20000100;");
    const auto before = upstream.CountPrefix("g");
    const auto g = gdb.Ask("g");
    ASSERT_TRUE(g.has_value());
    EXPECT_EQ(g->size(), 17u * 8);
    EXPECT_EQ(upstream.CountPrefix("g"), before);
    ASSERT_TRUE(gdb.Ask("M20000000,1:01").has_value());  // the target changed
    EXPECT_EQ(gdb.Ask("g"), g);
    EXPECT_EQ(upstream.CountPrefix("g"), before + 1);
}

TEST_F(ProxyTest, StopRepliesNameTheRunningTask) {
    Start();
    RawGdb gdb = Gdb();
    EXPECT_EQ(gdb.Ask("?"), "T05thread:20000100;");
    {
        std::lock_guard lock(kernel.mutex);
        kernel.list.current = 0x20000200;
    }
    // A thread id on vCont or Hc acts on the CPU.
    EXPECT_EQ(gdb.Ask("Hc20000300"), "OK");
    ASSERT_TRUE(gdb.SendPacket("vCont;c:20000300"));
    ASSERT_TRUE(gdb.Send("\x03"));
    EXPECT_EQ(gdb.Reply(), "T02thread:20000200;");
    EXPECT_EQ(gdb.Ask("qC"), "QC20000200");
    EXPECT_EQ(gdb.Ask("vCont;s:20000200;c"), "T05thread:20000200;");
    EXPECT_EQ(upstream.CountPrefix("vCont;c"), 1u);
    EXPECT_EQ(upstream.CountPrefix("vCont;s"), 1u);
    EXPECT_EQ(upstream.CountPrefix("vCont;c:"), 0u);
    EXPECT_EQ(upstream.CountPrefix("H"), 0u);
    std::lock_guard lock(kernel.mutex);
    // A stop reads the running task alone; nothing here asked for the list.
    EXPECT_EQ(kernel.refreshes, 0);
    EXPECT_EQ(kernel.currentReads, 3);  // the first query and each stop
}

// gdb drops a stopped thread that the next thread list lacks, and then
// never reports the stop: whatever the kernel's running-task pointer
// holds, the thread a stop names is listed, and is the current one.
TEST_F(ProxyTest, TheThreadAStopNamesIsListed) {
    struct Case {
        uint32_t current;  // the kernel's running-task pointer
        std::string thread;
    };
    const Case cases[] = {
        {0x20000900, "20000900"},  // a record the list does not hold (being created, or ended)
        {0xFFFFFFFF, "1"},         // no id: all ones is "every thread" in gdb's packets
        {0x20000200, "20000200"},  // a listed task
    };
    Start();
    RawGdb gdb = Gdb();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.thread);
        {
            std::lock_guard lock(kernel.mutex);
            kernel.list.current = c.current;
        }
        ASSERT_TRUE(gdb.SendPacket("vCont;c"));
        ASSERT_TRUE(gdb.Send("\x03"));
        EXPECT_EQ(gdb.Reply(), "T02thread:" + c.thread + ";");
        const auto list = gdb.Ask("qfThreadInfo");
        ASSERT_TRUE(list.has_value());
        EXPECT_NE(("," + list->substr(1) + ",").find("," + c.thread + ","), std::string::npos)
            << *list;
        EXPECT_EQ(gdb.Ask("qC"), "QC" + c.thread);
    }
}

// Which thread a resume single-steps, told apart from continues and from
// steps of every thread.
TEST(SteppedThread, TheStepsOneThreadFromContinuesAndStepsOfAll) {
    struct Case {
        const char* packet;
        uint32_t hc;
        std::optional<uint32_t> stepped;
    };
    const Case cases[] = {
        {"vCont;s:20000200;c", 0, 0x20000200},           // gdb's next, step, stepi
        {"vCont;S05:p1.20000200;c", 0, 0x20000200},      // with a signal, multiprocess form
        {"vCont;r500,510:20000200;c", 0, 0x20000200},    // range stepping
        {"vCont;t:20000100;s:20000200", 0, 0x20000200},  // a stop action first
        {"vCont;s", 0, std::nullopt},                    // every thread
        {"vCont;s:-1", 0, std::nullopt},
        {"vCont;c", 0x20000200, std::nullopt},  // continues, whatever Hc said
        {"vCont;c:20000200;s:20000300", 0, std::nullopt},
        {"c", 0x20000200, std::nullopt},
        {"s", 0x20000200, 0x20000200},  // bare steps: the thread of Hc
        {"S05", 0x20000200, 0x20000200},
        {"s", 0, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(velto::proxy::SteppedThread(c.packet, c.hc), c.stepped) << c.packet;
}

// gdb's step of a task the CPU does not run never reaches the target:
// gdb's console says which task runs and how to reach the other, and the
// stop names the stepped thread where it was, with no signal (lldb is also
// told the stop's reason, or it would ask again). A continue with that
// thread selected, and a step of the running task, go on as ever.
TEST_F(ProxyTest, AStepOfATaskTheCpuDoesNotRunIsRefused) {
    Start();
    RawGdb gdb = Gdb();
    ASSERT_EQ(gdb.Ask("?"), "T05thread:20000100;");
    const auto refused = [&](std::string_view packet) {
        std::string said;
        auto reply = gdb.Ask(packet);
        for (; reply && reply->starts_with('O'); reply = gdb.Reply()) {
            auto text = velto::gdb::FromHex(std::string_view(*reply).substr(1));
            if (text)
                said.append(text->begin(), text->end());
        }
        EXPECT_NE(said.find("cannot step \"Worker\" (thread 0x20000200)"), std::string::npos)
            << packet << ": " << said;
        EXPECT_NE(said.find("the CPU runs, \"Main\" (thread 0x20000100)"), std::string::npos)
            << said;
        EXPECT_NE(said.find("set a breakpoint in its code and continue"), std::string::npos)
            << said;
        return reply.value_or("(none)");
    };
    EXPECT_EQ(refused("vCont;s:20000200;c"), "T00thread:20000200;");
    EXPECT_EQ(refused("vCont;r500,510:20000200;c"), "T00thread:20000200;");
    EXPECT_EQ(gdb.Ask("Hc20000200"), "OK");
    EXPECT_EQ(refused("s"), "T00thread:20000200;");
    EXPECT_EQ(upstream.CountPrefix("vCont;s") + upstream.CountPrefix("vCont;r") +
                  upstream.CountPrefix("s"),
              0u);

    EXPECT_EQ(gdb.Ask("Hg20000200"), "OK");
    ASSERT_TRUE(gdb.SendPacket("vCont;c"));
    ASSERT_TRUE(gdb.Send("\x03"));
    EXPECT_EQ(gdb.Reply(), "T02thread:20000100;");
    EXPECT_EQ(gdb.Ask("vCont;s:20000100;c"), "T05thread:20000100;");
    EXPECT_EQ(upstream.CountPrefix("vCont;c"), 1u);
    EXPECT_EQ(upstream.CountPrefix("vCont;s"), 1u);

    EXPECT_EQ(gdb.Ask("QThreadSuffixSupported"), "");
    const std::string lldb = refused("vCont;s:20000200");
    EXPECT_TRUE(lldb.starts_with("T00thread:20000200;reason:exception;description:")) << lldb;
}

// Like QEMU, the upstream halts the target when a client connects.
void HaltOnConnect(fakegdb::Server& upstream) {
    upstream.SetHandler([&upstream](const std::string& p) {
        if (p.rfind("qSupported", 0) == 0)
            upstream.target().running = false;
        return upstream.Default(p);
    });
}

TEST_F(ProxyTest, DetachWorksWhateverAnEarlierClientNegotiated) {
    HaltOnConnect(upstream);
    Start();
    for (bool multiprocess : {false, true}) {
        // As a direct gdb session may have left QEMU between two of ours.
        upstream.target().multiprocess = multiprocess;
        RawGdb gdb = Gdb();
        EXPECT_EQ(gdb.Ask("?"), "T05thread:20000100;") << multiprocess;
        EXPECT_EQ(gdb.Ask("D"), "OK") << multiprocess;
        EXPECT_EQ(upstream.CountPrefix("D;1"), multiprocess ? 1u : 0u);
        EXPECT_TRUE(upstream.target().running);
        gdb.Close();
        ASSERT_TRUE(AwaitLogged("session ended"));
    }
}

TEST_F(ProxyTest, KillThroughTheProxyDetachesAndLeavesTheTargetRunning) {
    HaltOnConnect(upstream);
    Start();
    for (std::string kill : {"vKill;1", "k"}) {
        RawGdb gdb = Gdb();
        ASSERT_TRUE(gdb.SendPacket(kill));
        if (kill != "k") {
            EXPECT_EQ(gdb.Reply(), "OK");
        }
        EXPECT_TRUE(gdb.ClosedWithin(Millis(3000))) << kill;
        ASSERT_TRUE(AwaitLogged("detached from it instead"));
        EXPECT_EQ(upstream.CountPrefix("k"), 0u);
        EXPECT_EQ(upstream.CountPrefix("vKill"), 0u);
        EXPECT_EQ(upstream.CountPrefix("D"), kill == "k" ? 2u : 1u);
        EXPECT_TRUE(upstream.target().running);  // resumed, as after a detach
    }
}

TEST_F(ProxyTest, LldbGetsThreadNamesAndIsToldOfUnavailableRegisters) {
    kernel.list.tasks[1].name = "W\"k\\r\x1b";  // quote, backslash and a control byte
    Start();
    RawGdb lldb = Gdb();
    // Before lldb makes itself known, 'x' digits as for gdb.
    ASSERT_EQ(lldb.Ask("Hg20000200"), "OK");
    EXPECT_EQ(lldb.Ask("p19"), "xxxxxxxx");
    EXPECT_EQ(lldb.Ask("QThreadSuffixSupported"), "");
    EXPECT_EQ(lldb.Ask("p19"), "E0e");  // xpsr: not in the saved frame
    EXPECT_EQ(lldb.Ask("p4"), WordHex(0xA4));

    // The stop signal belongs to the running task; the others stopped with
    // it. State and priority come as the thread's queue, which lldb's
    // thread list shows beside the name.
    EXPECT_EQ(lldb.Ask("qThreadStopInfo20000100"), "T05thread:20000100;hexname:" + Hex("Main") +
                                                       ";qname:" + Hex("Executing, priority 100") +
                                                       ";qkind:serial;");
    EXPECT_EQ(lldb.Ask("qThreadStopInfo20000300"),
              "T00thread:20000300;hexname:" + Hex("<Log & Co>") +
                  ";qname:" + Hex("Ready, priority 10") + ";qkind:serial;");
    EXPECT_EQ(lldb.Ask("qThreadStopInfo20000400"), "E01");
    EXPECT_EQ(lldb.Ask("jThreadsInfo"),
              "[{\"tid\":536871168,\"signal\":5,\"name\":\"Main\","
              "\"qname\":\"Executing, priority 100\",\"qkind\":\"serial\"},"
              "{\"tid\":536871424,\"signal\":0,\"name\":\"W\\\"k\\\\\\\\r\\\\x1b\","
              "\"qname\":\"Waiting (event), priority 50\",\"qkind\":\"serial\"},"
              "{\"tid\":536871680,\"signal\":0,\"name\":\"<Log & Co>\","
              "\"qname\":\"Ready, priority 10\",\"qkind\":\"serial\"}]");
    for (auto& p : AfterHandshake(upstream)) {
        EXPECT_TRUE(p.rfind("QThreadSuffix", 0) != 0 && p.rfind("qThreadStop", 0) != 0 &&
                    p.rfind("jThreads", 0) != 0)
            << "forwarded: " << p;
    }
}

TEST_F(ProxyTest, SuspendedTaskRegistersComeFromItsSavedFrame) {
    Start();
    RawGdb gdb = Gdb();
    ASSERT_EQ(gdb.Ask("Hg20000200"), "OK");
    std::string expected;
    for (uint32_t i = 0; i <= 12; ++i)
        expected += WordHex(0xA0 + i);
    expected += WordHex(0x20000A48) + WordHex(0x401) + WordHex(0x500) + "xxxxxxxx";
    EXPECT_EQ(gdb.Ask("g"), expected);
    EXPECT_EQ(gdb.Ask("p4"), WordHex(0xA4));
    EXPECT_EQ(gdb.Ask("p19"), "xxxxxxxx");  // xpsr, regnum 25
    EXPECT_EQ(gdb.Ask("p40"), "E01");       // no such register
    {
        std::lock_guard lock(kernel.mutex);
        ASSERT_FALSE(kernel.requests.empty());
        std::vector<std::string> names = {"R0", "R1",  "R2",  "R3",  "R4", "R5", "R6", "R7",  "R8",
                                          "R9", "R10", "R11", "R12", "SP", "LR", "PC", "XPSR"};
        EXPECT_EQ(kernel.requests.front(), names);
    }
    // Writes to a suspended task are refused and never reach the CPU.
    // Refused with the reason, which gdb shows.
    const std::string refused =
        "E.velto gdbserver: task 0x20000200 is suspended: its registers come from the frame it "
        "saved and cannot be written";
    EXPECT_EQ(gdb.Ask("P4=01000000"), refused);
    EXPECT_EQ(gdb.Ask("G" + expected), refused);
    EXPECT_EQ(upstream.CountPrefix("P"), 0u);
    EXPECT_EQ(upstream.CountPrefix("G"), 0u);

    // The running task and "any thread" read the CPU.
    std::string live;
    for (uint32_t value : upstream.target().registers)
        live += WordHex(value);
    for (const char* select : {"Hg20000100", "Hg0", "Hg-1"}) {
        ASSERT_EQ(gdb.Ask(select), "OK");
        EXPECT_EQ(gdb.Ask("g"), live) << select;
        EXPECT_EQ(gdb.Ask("p4"), WordHex(0x1004)) << select;
    }
    EXPECT_TRUE(gdb.Ask("P4=01000000").has_value());
    EXPECT_EQ(upstream.CountPrefix("P4="), 1u);
    EXPECT_EQ(gdb.Ask("Hg20000400"), "E01");
}

TEST_F(ProxyTest, DoubleRegistersOutsideGPairTheirSingles) {
    auto& t = upstream.target();
    t.annexes["arm-vfp.xml"] =
        "<feature name=\"org.gnu.gdb.arm.vfp\">"
        "<reg name=\"d0\" bitsize=\"64\" type=\"ieee_double\" regnum=\"26\"/>"
        "<reg name=\"d1\" bitsize=\"64\" type=\"ieee_double\"/>"
        "<reg name=\"fpscr\" bitsize=\"32\" regnum=\"42\"/></feature>";
    t.annexes["target.xml"] =
        "<target><architecture>arm</architecture><xi:include href=\"arm-m-profile.xml\"/>"
        "<xi:include href=\"arm-vfp.xml\"/></target>";
    kernel.saved[0x20000200]["S0"] = 0x11111111;
    kernel.saved[0x20000200]["S1"] = 0x22222222;
    kernel.saved[0x20000200]["S2"] = 0x33333333;  // S3 missing: d1 unavailable
    kernel.saved[0x20000200]["FPSCR"] = 0x03000000;
    Start();
    RawGdb gdb = Gdb();
    ASSERT_EQ(gdb.Ask("Hg20000200"), "OK");
    EXPECT_EQ(gdb.Ask("p1a"), WordHex(0x11111111) + WordHex(0x22222222));
    EXPECT_EQ(gdb.Ask("p1b"), std::string(16, 'x'));
    EXPECT_EQ(gdb.Ask("p2a"), WordHex(0x03000000));
    // 'g' holds what the upstream's 'g' holds: the 17 core registers.
    auto g = gdb.Ask("g");
    ASSERT_TRUE(g);
    EXPECT_EQ(g->size(), 17u * 8);
}

// The single registers are added where the sixteen doubles are and no
// single is described.
TEST(WithSingles, WhereTheDoublesAreAndNoSingleIs) {
    using velto::gdb::ArmDescription;
    using velto::gdb::ArmSet;
    const auto fpu = ArmDescription(ArmSet::kMProfileFpu);
    const auto added = velto::proxy::WithSingles(fpu);
    ASSERT_EQ(added.registers.size(), fpu.registers.size() + 32);
    EXPECT_EQ(added.Find("s0")->regnum, fpu.registers.back().regnum + 1);
    EXPECT_EQ(added.Find("s31")->regnum, fpu.registers.back().regnum + 32);
    EXPECT_EQ(added.Find("s31")->feature, fpu.Find("d0")->feature);
    EXPECT_EQ(velto::proxy::WithSingles(added).registers.size(), added.registers.size());
    const auto core = ArmDescription(ArmSet::kMProfile);
    EXPECT_EQ(velto::proxy::WithSingles(core).registers.size(), core.registers.size());
    auto gap = fpu;  // without d8 and d9: not the layout the singles pair with
    std::erase_if(gap.registers, [](const auto& r) { return r.name >= "d8" && r.name <= "d9"; });
    EXPECT_EQ(velto::proxy::WithSingles(gap).registers.size(), gap.registers.size());
}

// lldb derives no single registers from the double ones (gdb does): its
// target.xml names s0-s31 after the upstream's registers, and the proxy
// answers them, from the CPU's d registers for the running task and from
// the saved frame for a suspended one. gdb's description is the upstream's.
TEST_F(ProxyTest, LldbIsDescribedTheSingleRegistersOfTheDoubleOnes) {
    auto& t = upstream.target();
    std::string vfp = "<feature name=\"org.gnu.gdb.arm.vfp\">";
    for (int n = 0; n < 16; ++n) {
        vfp += "<reg name=\"d" + std::to_string(n) + "\" bitsize=\"64\" type=\"ieee_double\"" +
               (n == 0 ? " regnum=\"26\"" : "") + "/>";
    }
    t.annexes["arm-vfp.xml"] = vfp + "<reg name=\"fpscr\" bitsize=\"32\"/></feature>";
    t.annexes["target.xml"] =
        "<target><architecture>arm</architecture><xi:include href=\"arm-m-profile.xml\"/>"
        "<xi:include href=\"arm-vfp.xml\"/></target>";
    upstream.SetHandler([this](const std::string& p) {
        if (p == "p1b")  // d1: s2 = 1.0, s3 = 2.0
            return fakegdb::Server::Packet(WordHex(0x3F800000) + WordHex(0x40000000));
        if (p.starts_with("P1b="))
            return fakegdb::Server::Packet("OK");
        return upstream.Default(p);
    });
    kernel.saved[0x20000200]["S3"] = 0x40400000;
    Start();
    RawGdb client = Gdb();
    const auto description = [&] {
        std::string xml;
        for (int guard = 0; guard < 100; ++guard) {
            auto part = client.Ask(
                "qXfer:features:read:target.xml:" + velto::gdb::HexU32(xml.size()) + ",200");
            if (!part || part->empty() || ((*part)[0] != 'm' && (*part)[0] != 'l'))
                break;
            xml += part->substr(1);
            if ((*part)[0] == 'l')
                break;
        }
        return xml;
    };
    // gdb: the upstream's description as it is (naming the bare-metal OS
    // ABI), and no single registers.
    const std::string gdbs = description();
    EXPECT_EQ(
        gdbs,
        "<target><architecture>arm</architecture><osabi>none</osabi>"
        "<xi:include href=\"arm-m-profile.xml\"/><xi:include href=\"arm-vfp.xml\"/></target>");
    EXPECT_EQ(client.Ask("p2e"), "E01");

    ASSERT_EQ(client.Ask("QThreadSuffixSupported"), "");
    const std::string lldbs = description();
    EXPECT_NE(lldbs.find("<reg name=\"d15\" bitsize=\"64\" regnum=\"41\""), std::string::npos)
        << lldbs;
    // After fpscr (42): s0 is 43 (0x2b), s3 is 0x2e, s31 is 74.
    EXPECT_NE(lldbs.find("<reg name=\"s3\" bitsize=\"32\" regnum=\"46\""), std::string::npos)
        << lldbs;
    EXPECT_NE(lldbs.find("<reg name=\"s31\" bitsize=\"32\" regnum=\"74\""), std::string::npos)
        << lldbs;
    EXPECT_EQ(client.Ask("p2d"), WordHex(0x3F800000));  // s2, the low half of d1
    EXPECT_EQ(client.Ask("p2e"), WordHex(0x40000000));  // s3, the high half
    EXPECT_EQ(client.Ask("P2e=00004040"), "OK");
    EXPECT_EQ(upstream.CountPrefix("P1b=" + WordHex(0x3F800000) + "00004040"), 1u);
    auto g = client.Ask("g");  // 'g' is the upstream's: no single registers
    ASSERT_TRUE(g);
    EXPECT_EQ(g->size(), 17u * 8);

    ASSERT_EQ(client.Ask("Hg20000200"), "OK");
    EXPECT_EQ(client.Ask("p2e"), WordHex(0x40400000));  // from the saved frame
    EXPECT_EQ(client.Ask("p2d"), "E0e");                // the frame has no S2
    EXPECT_EQ(upstream.CountPrefix("p2"), 0u);          // never asked of the upstream
}

TEST_F(ProxyTest, MemoryWritesAndResumesDropWhatThePluginRead) {
    upstream.target().Map(0x20002000, {'A', 'b', 'c', 0});
    kernel.nameAt = 0x20002000;
    Start();
    RawGdb gdb = Gdb();
    auto extra = [&] {
        auto r = gdb.Ask("qThreadExtraInfo,20000100");
        auto text = r ? velto::gdb::FromHex(*r) : std::nullopt;
        return text ? std::string(text->begin(), text->end()) : std::string("?");
    };
    EXPECT_EQ(extra().substr(0, 5), "Abc: ");
    ASSERT_EQ(gdb.Ask("M20002000,2:5859"), "OK");
    EXPECT_EQ(extra().substr(0, 5), "XYc: ");
    auto reads = upstream.CountPrefix("m");
    EXPECT_EQ(extra().substr(0, 5), "XYc: ");
    EXPECT_EQ(upstream.CountPrefix("m"), reads);  // no refresh without a change
    ASSERT_EQ(gdb.Ask("vCont;s"), "T05thread:20000100;");
    EXPECT_EQ(extra().substr(0, 5), "XYc: ");
    EXPECT_GT(upstream.CountPrefix("m"), reads);  // the stop made the list stale
}

// The fake upstream's bytes at [address, address + size), in hex.
std::string PatternHex(uint32_t address, uint32_t size) {
    std::vector<uint8_t> bytes;
    for (uint32_t i = 0; i < size; ++i)
        bytes.push_back(fakegdb::Target::PatternByte(address + i));
    return HexBytes(bytes);
}

// What gdb asks after a stop (the list, each thread's text and registers)
// costs one walk of the task list; the first register request of a
// suspended task fetches every suspended task's frame; a read that failed
// fails again without a packet until the target runs.
TEST_F(ProxyTest, OneWalkPerStopServesTheThreadsAndErrorsAreKeptForTheStop) {
    options.programRanges = {{0x20000000, 0x1000}};
    kernel.list.tasks[1].stackPointer = 0x20000a40;
    Start();
    RawGdb gdb = Gdb();
    upstream.ClearPackets();
    EXPECT_EQ(gdb.Ask("qfThreadInfo"), "m20000100,20000200,20000300");
    for (const char* id : {"20000100", "20000200", "20000300"})
        EXPECT_TRUE(gdb.Ask(std::string("qThreadExtraInfo,") + id).has_value());
    EXPECT_EQ(upstream.CountPrefix("m"), 0u);
    ASSERT_EQ(gdb.Ask("Hg20000200"), "OK");
    EXPECT_TRUE(gdb.Ask("g").has_value());
    const auto withFrames = upstream.CountPrefix("m");
    EXPECT_EQ(withFrames, 1u);  // every suspended task's frame
    EXPECT_EQ(gdb.Ask("m20000a44,40"), PatternHex(0x20000a44, 0x40));
    EXPECT_EQ(upstream.CountPrefix("m"), withFrames);
    {
        std::lock_guard lock(kernel.mutex);
        EXPECT_EQ(kernel.refreshes, 1);
    }

    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(gdb.Ask("m30000000,4"), "E14");
    EXPECT_EQ(upstream.CountPrefix("m30000000,4"), 1u);
    ASSERT_EQ(gdb.Ask("vCont;s"), "T05thread:20000100;");
    EXPECT_EQ(gdb.Ask("m30000000,4"), "E14");
    EXPECT_EQ(upstream.CountPrefix("m30000000,4"), 2u);
    std::lock_guard lock(kernel.mutex);
    EXPECT_EQ(kernel.refreshes, 1);  // the stop itself needs no walk
}

// An upstream with a memory map: its memory is cached, the rest (devices)
// is read each time, whatever the program's segments say.
TEST_F(ProxyTest, TheUpstreamsMemoryMapTellsWhatIsMemory) {
    options.programRanges = {{0x20000000, 0x1000}};
    upstream.target().supported += ";qXfer:memory-map:read+";
    const std::string map =
        "<?xml version=\"1.0\"?><memory-map><memory type=\"ram\" start=\"0x20000800\" "
        "length=\"0x800\"/><memory type=\"flash\" start=\"0x0\" length=\"0x1000\">"
        "<property name=\"blocksize\">0x400</property></memory></memory-map>";
    upstream.SetHandler([this, map](const std::string& p) {
        if (p.starts_with("qXfer:memory-map:read::"))
            return fakegdb::Server::Packet("l" + map);
        return upstream.Default(p);
    });
    Start();
    RawGdb gdb = Gdb();
    upstream.ClearPackets();
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(gdb.Ask("m20000900,4"), PatternHex(0x20000900, 4));
        EXPECT_EQ(gdb.Ask("m20000100,4"), PatternHex(0x20000100, 4));
    }
    EXPECT_EQ(upstream.CountPrefix("m"), 3u);  // the RAM once, the rest each time
    EXPECT_EQ(upstream.CountPrefix("m20000100,4"), 2u);
}

// The link is timed at connect by reads of the program: small ones of its
// code, and a whole packet from the start of its RAM, which the first walk
// of the task list then reads from the cache (.data, a small gap, .bss).
TEST_F(ProxyTest, TheConnectsLargeLinkProbeReadsTheStartOfTheProgramsRam) {
    std::vector<uint8_t> code(0x400);
    for (uint32_t i = 0; i < code.size(); ++i)
        code[i] = fakegdb::Target::PatternByte(0x1000 + i);
    upstream.target().Map(0x1000, code);
    options.readOnly = {{0x1000, code, "program"}};
    options.programRanges = {{0x1000, 0x400}, {0x20000000, 4}, {0x20000008, 0x800}};
    Start();
    RawGdb gdb = Gdb();
    ASSERT_EQ(gdb.Ask("qAttached"), "");  // (the fake server has none) the session is set up
    auto fetched = upstream.PacketsStartingWith("m");
    ASSERT_FALSE(fetched.empty());
    for (const std::string& m : fetched) {
        uint32_t at = 0, size = 0;
        ASSERT_EQ(std::sscanf(m.c_str(), "m%x,%x", &at, &size), 2) << m;
        EXPECT_TRUE((at >= 0x1000 && at + size <= 0x1400 && size == 4) ||
                    (at == 0x20000000 && size == 0x800))  // a whole packet
            << m;
    }
    EXPECT_EQ(upstream.CountPrefix("m20000000,"), 1u);
    upstream.ClearPackets();
    EXPECT_EQ(gdb.Ask("m20000008,8"), PatternHex(0x20000008, 8));
    EXPECT_EQ(upstream.CountPrefix("m"), 0u) << "read at connect";
}

TEST_F(ProxyTest, MemoryReadsInsideTheProgramComeFromTheCacheOthersGoUpstreamAsTheyAre) {
    // Given overlapping and out of order: joined to [0x20000000, 0x20000800).
    // The last range runs past the upstream's memory (which ends at
    // 0x20001000).
    options.programRanges = {{0x20000400, 0x400}, {0x20000000, 0x500}, {0x20000f00, 0x200}};
    upstream.target().Map(0x40000000, {1, 2, 3, 4, 5, 6, 7, 8});  // a device
    Start();
    RawGdb gdb = Gdb();
    upstream.ClearPackets();

    EXPECT_EQ(gdb.Ask("m20000010,4"), PatternHex(0x20000010, 4));
    auto fetched = upstream.PacketsStartingWith("m");
    ASSERT_EQ(fetched.size(), 1u);
    // Widened, but not past the end of the program's memory.
    uint32_t at = 0, size = 0;
    ASSERT_EQ(std::sscanf(fetched[0].c_str(), "m%x,%x", &at, &size), 2) << fetched[0];
    EXPECT_GE(at, 0x20000000u);
    EXPECT_LE(uint64_t{at} + size, 0x20000800u) << fetched[0];
    EXPECT_GT(size, 4u);
    // Further reads inside what came (a block: gdb's misses are not read
    // ahead further).
    for (const char* read : {"m20000014,4", "m20000038,8", "m20000010,4"}) {
        uint32_t a = 0, n = 0;
        ASSERT_EQ(std::sscanf(read, "m%x,%x", &a, &n), 2);
        EXPECT_EQ(gdb.Ask(read), PatternHex(a, n)) << read;
    }
    EXPECT_EQ(upstream.CountPrefix("m"), 1u);
    // Across the joint of the ranges: one packet, kept too.
    EXPECT_EQ(gdb.Ask("m200003fc,8"), PatternHex(0x200003fc, 8));
    EXPECT_EQ(gdb.Ask("m200003fc,8"), PatternHex(0x200003fc, 8));
    EXPECT_EQ(upstream.CountPrefix("m"), 2u);
    upstream.ClearPackets();

    // Outside the program, across its end, or where the upstream has an
    // unreadable byte: gdb's request goes upstream as it is, each time, and
    // gdb gets the upstream's answer.
    const std::pair<std::string, std::string> passed[] = {
        {"m40000000,4", "01020304"},
        {"m40000000,4", "01020304"},
        {"m200007fe,4", PatternHex(0x200007fe, 4)},
        {"m20000ffe,4", "E14"},
    };
    for (const auto& [read, reply] : passed)
        EXPECT_EQ(gdb.Ask(read), reply) << read;
    std::vector<std::string> expected = {"m40000000,4", "m40000000,4", "m200007fe,4"};
    std::vector<std::string> outside;
    for (const auto& m : upstream.PacketsStartingWith("m")) {
        uint32_t a = 0, n = 0;
        ASSERT_EQ(std::sscanf(m.c_str(), "m%x,%x", &a, &n), 2) << m;
        // Looking for the unreadable byte stays inside the program's range.
        if (a >= 0x20000f00 && uint64_t{a} + n <= 0x20001100)
            continue;
        outside.push_back(m);
    }
    EXPECT_EQ(outside, expected);

    // The exception vectors at address 0, which the program does not cover
    // here and gdb's unwinder reads again for every thread: read once for
    // the stop, then kept, until the target runs.
    std::vector<uint8_t> vectors = {0x18, 0xF0, 0x9F, 0xE5};
    vectors.resize(64);
    upstream.target().Map(0, vectors);
    upstream.ClearPackets();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(gdb.Ask("m0,4"), "18f09fe5");
        EXPECT_EQ(gdb.Ask("m0,2"), "18f0");
    }
    EXPECT_EQ(upstream.PacketsStartingWith("m").size(), 1u);
    ASSERT_TRUE(gdb.Ask("vCont;s").value_or("").starts_with("T05"));
    EXPECT_EQ(gdb.Ask("m0,4"), "18f09fe5");
    EXPECT_EQ(upstream.CountPrefix("m0,"), 2u);
}

// A backtrace reads each suspended task's stack just above its saved frame
// (the callers' frame records and return addresses): the first such read
// brings that part of every suspended task's stack in one round trip, so
// that `thread apply all bt` does not cost a round trip per task. Further
// up, a task's reads are its own until a third task reads as far up: then
// that stretch comes for every task. The running task's stack is the CPU's.
TEST_F(ProxyTest, ABacktracesReadsAboveTheSavedFramesComeForEveryTaskAtOnce) {
    options.programRanges = {{0x20000000, 0x1000}};
    kernel.list.tasks[0].stackPointer = 0x20000880;  // running
    kernel.list.tasks[1].stackPointer = 0x20000a00;
    kernel.list.tasks[2].stackPointer = 0x20000c40;
    kernel.list.tasks.push_back({0x20000400, "Idle", "Ready", "0", ""});
    kernel.list.tasks[3].stackPointer = 0x20000500;
    Start();
    RawGdb gdb = Gdb();
    ASSERT_TRUE(gdb.Ask("qfThreadInfo").value_or("").starts_with("m"));
    auto holds = [](const std::vector<std::string>& fetched, uint32_t address, uint32_t size) {
        return std::any_of(fetched.begin(), fetched.end(), [&](const std::string& m) {
            uint32_t at = 0, n = 0;
            return std::sscanf(m.c_str(), "m%x,%x", &at, &n) == 2 && at <= address &&
                   uint64_t{address} + size <= uint64_t{at} + n;
        });
    };
    auto served = [&](std::initializer_list<const char*> reads) {
        for (const char* read : reads) {
            uint32_t at = 0, n = 0;
            ASSERT_EQ(std::sscanf(read, "m%x,%x", &at, &n), 2);
            EXPECT_EQ(gdb.Ask(read), PatternHex(at, n)) << read;
        }
    };
    upstream.ClearPackets();

    served({"m20000a48,8"});  // just above task 1's saved frame (72 bytes)
    auto fetched = upstream.PacketsStartingWith("m");
    EXPECT_EQ(fetched.size(), 3u);  // one per suspended task
    EXPECT_TRUE(holds(fetched, 0x20000a00, 0x100));
    EXPECT_TRUE(holds(fetched, 0x20000c40, 0x100));
    EXPECT_TRUE(holds(fetched, 0x20000500, 0x100));
    EXPECT_FALSE(holds(fetched, 0x20000880, 4)) << "the running task's stack";
    upstream.ClearPackets();
    served({"m20000c84,4", "m20000ca0,10", "m20000d3c,4", "m20000a50,8", "m200005f0,10"});
    EXPECT_EQ(upstream.CountPrefix("m"), 0u);

    // One stretch further up: task 1's and task 2's reads are their own;
    // task 3's brings the stretch for every task.
    served({"m20000b30,4", "m20000b34,4", "m20000d50,4"});
    fetched = upstream.PacketsStartingWith("m");
    EXPECT_EQ(fetched.size(), 2u);
    EXPECT_FALSE(holds(fetched, 0x20000600, 4));
    upstream.ClearPackets();
    served({"m20000680,4"});
    fetched = upstream.PacketsStartingWith("m");
    EXPECT_TRUE(holds(fetched, 0x20000600, 0x100));
    EXPECT_TRUE(holds(fetched, 0x20000d80, 0xc0));  // the rest of task 2's
    upstream.ClearPackets();
    served({"m20000e3c,4", "m20000600,20", "m200006fc,4", "m20000bfc,4"});
    EXPECT_EQ(upstream.CountPrefix("m"), 0u);
}

// Each packet changes the word the cache holds (a resume lets the target
// write it, a breakpoint or monitor command may): the next read shows the
// new value.
TEST_F(ProxyTest, CachedMemoryIsDroppedByEveryPacketThatMayChangeIt) {
    struct Case {
        std::string packet;
        std::string reply;  // its start
        bool interrupt = false;
    };
    // Shared with the upstream's thread, which may outlive this body.
    auto current = std::make_shared<std::atomic<std::size_t>>(SIZE_MAX);
    const std::vector<Case> cases = {
        {"vCont;s", "T05"},
        {"s", "T05"},
        {"vCont;c", "T02", true},
        {"c", "T02", true},
        {"M20000010,1:83", "OK"},
        {"X20000010,0:", ""},
        {"P4=01000000", ""},
        {"G" + std::string(17 * 8, '0'), ""},
        {"Z0,20000010,2", ""},
        {"z0,20000010,2", ""},
        {"qRcmd," + Hex("reset"), ""},
        {"D", "OK"},
        {"QUnknown", ""},
    };
    upstream.SetHandler([this, current, cases](const std::string& p) {
        auto reply = upstream.Default(p);
        upstream.target().running &= p != "D";  // a server that stays halted on detach
        std::size_t i = current->load();
        if (i < cases.size() && p == cases[i].packet)
            *upstream.target().At(0x20000010) = static_cast<uint8_t>(0x80 + i);
        return reply;
    });
    options.programRanges = {{0x20000000, 0x800}};
    Start();
    RawGdb gdb = Gdb();
    ASSERT_EQ(gdb.Ask("m20000010,4"), PatternHex(0x20000010, 4));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        *current = i;
        if (c.interrupt) {
            ASSERT_TRUE(gdb.SendPacket(c.packet));
            ASSERT_TRUE(gdb.Send("\x03"));
            auto stop = gdb.Reply();
            ASSERT_TRUE(stop) << c.packet;
            EXPECT_EQ(stop->substr(0, c.reply.size()), c.reply) << c.packet;
        } else {
            auto reply = gdb.Ask(c.packet);
            ASSERT_TRUE(reply) << c.packet;
            EXPECT_EQ(reply->substr(0, c.reply.size()), c.reply) << c.packet;
        }
        *current = SIZE_MAX;
        std::string expected = Hex2Byte(0x80 + i) + PatternHex(0x20000011, 3);
        EXPECT_EQ(gdb.Ask("m20000010,4"), expected) << "after " << c.packet;
        // And it is cached again.
        auto reads = upstream.CountPrefix("m");
        EXPECT_EQ(gdb.Ask("m20000012,2"), PatternHex(0x20000012, 2)) << "after " << c.packet;
        EXPECT_EQ(upstream.CountPrefix("m"), reads) << "after " << c.packet;
    }
}

TEST_F(ProxyTest, MonitorOutputIsPassedOnBeforeTheReply) {
    upstream.SetHandler([this](const std::string& p) {
        if (p.rfind("qRcmd,", 0) == 0) {
            return fakegdb::Server::Reply{velto::gdb::EncodePacket("O" + Hex("halted\n")) +
                                          velto::gdb::EncodePacket("OK")};
        }
        return upstream.Default(p);
    });
    Start();
    RawGdb gdb = Gdb();
    ASSERT_TRUE(gdb.SendPacket("qRcmd," + Hex("halt")));
    EXPECT_EQ(gdb.Reply(), "O" + Hex("halted\n"));
    EXPECT_EQ(gdb.Reply(), "OK");
}

// `monitor velto ...` is answered by the proxy as console output and "OK"
// (an error too: gdb would show an error reply only as a protocol error);
// other monitor commands go upstream unchanged.
TEST_F(ProxyTest, MonitorVeltoCommandsAreAnsweredByTheProxy) {
    kernel.table = std::string(300, 'T') + "\n";  // more than one 'O' packet
    Start();
    RawGdb gdb = Gdb();
    auto console = [&](std::string_view command, std::string& text) {
        if (!gdb.SendPacket("qRcmd," + Hex(command)))
            return std::string("(send failed)");
        for (;;) {
            auto reply = gdb.Reply();
            if (!reply)
                return std::string("(no reply)");
            if (reply->size() < 2 || (*reply)[0] != 'O' || *reply == "OK")
                return *reply;
            auto bytes = velto::gdb::FromHex(std::string_view(*reply).substr(1));
            text.append(bytes->begin(), bytes->end());
        }
    };
    struct Case {
        std::string command;
        std::string reply;
        std::string text;  // what the console shows, or a part of it
    };
    const Case cases[] = {
        {"velto tasks", "OK", kernel.table},
        {"  velto   regs  Worker ", "OK", "registers of Worker\n"},
        {"velto regs", "OK", "registers of all\n"},
        {"velto regs nope", "OK", "velto: no task 'nope'\n"},
        // gdb's words come back in a message with their control bytes escaped
        {"velto regs nope\x1b]0;x\x07", "OK", "velto: no task 'nope\\x1b]0;x\\x07'\n"},
        {"velto bogus\x1b[2J", "OK", "unknown command 'monitor velto bogus\\x1b[2J'"},
        {"velto", "OK", "monitor velto tasks"},
        {"velto help", "OK", "monitor velto regs [TASK]"},
        {"velto bogus", "OK", "unknown command 'monitor velto bogus'"},
        {"velto tasks extra", "OK", "unknown command"},
    };
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(console(c.command, text), c.reply) << c.command;
        EXPECT_NE(text.find(c.text), std::string::npos) << c.command << ": " << text;
    }
    EXPECT_EQ(upstream.CountPrefix("qRcmd"), 0u);
    {
        std::lock_guard lock(kernel.mutex);
        ASSERT_EQ(kernel.registerTables.size(), 4u);
        EXPECT_EQ(kernel.registerTables[0], "Worker");
        EXPECT_EQ(kernel.registerTables[1], std::nullopt);
    }
    // Not ours: forwarded as it is ("veltox" is another command).
    for (const char* other : {"reset halt", "veltox tasks"}) {
        std::string text;
        console(other, text);
    }
    EXPECT_EQ(upstream.CountPrefix("qRcmd," + Hex("reset halt")), 1u);
    EXPECT_EQ(upstream.CountPrefix("qRcmd," + Hex("veltox tasks")), 1u);
}

TEST_F(ProxyTest, MonitorVeltoWithoutKernelAwarenessSaysSo) {
    withProvider = false;
    Start();
    RawGdb gdb = Gdb();
    ASSERT_TRUE(gdb.SendPacket("qRcmd," + Hex("velto tasks")));
    EXPECT_EQ(gdb.Reply(), "O" + Hex("velto: kernel awareness is off for this session\n"));
    EXPECT_EQ(gdb.Reply(), "OK");
}

TEST_F(ProxyTest, WithoutKernelTheCpuIsTheOnlyThread) {
    withProvider = false;
    Start();
    RawGdb gdb = Gdb();
    EXPECT_EQ(gdb.Ask("qfThreadInfo"), "m1");
    EXPECT_EQ(gdb.Ask("qC"), "QC1");
    EXPECT_EQ(gdb.Ask("?"), "T05thread:1;");
    EXPECT_EQ(gdb.Ask("qThreadExtraInfo,1"), Hex("CPU: no kernel tasks"));
    ASSERT_EQ(gdb.Ask("Hg1"), "OK");
    EXPECT_EQ(gdb.Ask("p0"), WordHex(0x1000));
    bool logged = false;
    for (auto& line : Log())
        logged |= line.find("kernel awareness is off") != std::string::npos;
    EXPECT_TRUE(logged);
}

TEST_F(ProxyTest, IdleCpuAndFailedRefreshGetAThreadOfTheirOwn) {
    {
        std::lock_guard lock(kernel.mutex);
        kernel.list.current = 0;  // between tasks
    }
    Start();
    RawGdb gdb = Gdb();
    EXPECT_EQ(gdb.Ask("qfThreadInfo"), "m20000100,20000200,20000300,1");
    EXPECT_EQ(gdb.Ask("qC"), "QC1");
    // Every task is suspended now: the one that ran last too.
    ASSERT_EQ(gdb.Ask("Hg20000100"), "OK");
    EXPECT_EQ(gdb.Ask("p0"), "xxxxxxxx");  // the kernel has no frame for it
    {
        std::lock_guard lock(kernel.mutex);
        kernel.failRefresh = true;
    }
    // A memory write makes the next query read the kernel again: the task
    // gdb chose is gone from the list.
    ASSERT_EQ(gdb.Ask("M20000000,1:00"), "OK");
    EXPECT_EQ(gdb.Ask("g"), "E01");
    EXPECT_EQ(gdb.Ask("qfThreadInfo"), "m1");
    // After a stop, gdb takes the stopped thread as the chosen one.
    EXPECT_EQ(gdb.Ask("vCont;s"), "T05thread:1;");
    std::string live;
    for (uint32_t value : upstream.target().registers)
        live += WordHex(value);
    EXPECT_EQ(gdb.Ask("g"), live);
}

// Every request that goes upstream has its reply read before the next one
// goes: after each kind, a probe gets its own answer. 'R' goes only in
// extended mode, where it has no reply (what a server sends at once all the
// same is dropped); features the upstream did not offer are answered here.
TEST_F(ProxyTest, EveryForwardedRequestHasItsReplyRead) {
    upstream.target().MapPattern(0x40000000, 0x10);  // outside the program
    upstream.SetHandler([this](const std::string& p) {
        using fakegdb::Server;
        if (p == "qTStatus")
            return Server::Packet("T0;tnotrun:0");
        if (p == "qOffsets")
            return Server::Packet("Text=0;Data=0;Bss=0");
        if (p == "!" || p.starts_with("Z0") || p.starts_with("qRcmd,"))
            return Server::Packet("OK");
        if (p.starts_with("R"))
            return Server::Packet("");  // as QEMU answers it outside extended mode
        if (p == "C05")
            return Server::Packet("E16");
        return upstream.Default(p);
    });
    Start();
    RawGdb gdb = Gdb();
    struct Case {
        std::string packet;
        std::optional<std::string> reply;  // nullopt: none (checked by the probe)
        bool upstream;                     // it reaches the upstream
    } cases[] = {
        {"qOffsets", "Text=0;Data=0;Bss=0", true},
        {"m40000000,4", PatternHex(0x40000000, 4), true},
        {"M40000000,1:00", "OK", true},
        {"Z0,100,2", "OK", true},
        {"qRcmd,7265736574", "OK", true},  // a monitor command of the server's
        {"C05", "E16", true},              // a resume refused at once
        {"s", "T05", true},                // a step: its stop (the reply's start)
        {"R00", "", false},                // no extended mode
        {"bc", "", false},                 // not offered
        {"bs", "", false},
        {"qXfer:auxv:read::0,100", "", false},
        {"!", "OK", true},
        {"R00", std::nullopt, true},
    };
    for (const Case& c : cases) {
        const size_t before = upstream.CountPrefix(c.packet);
        if (c.reply) {
            auto reply = gdb.Ask(c.packet);
            ASSERT_TRUE(reply) << c.packet;
            if (c.reply->empty())
                EXPECT_EQ(*reply, "") << c.packet;
            else
                EXPECT_TRUE(reply->starts_with(*c.reply)) << c.packet << ": " << *reply;
        } else {
            ASSERT_TRUE(gdb.SendPacket(c.packet));
        }
        EXPECT_EQ(gdb.Ask("qTStatus"), "T0;tnotrun:0") << "after " << c.packet;
        EXPECT_EQ(upstream.CountPrefix(c.packet) > before, c.upstream) << c.packet;
    }
}

// 'g' digits of 32-bit little-endian words.
std::string WordsHex(const std::vector<uint32_t>& words) {
    std::string out;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i)
            out += Hex2Byte(w >> (8 * i));
    }
    return out;
}

// A Cortex-M halted in a fault handler: the running task's thread shows the
// registers the fault reader found from before the exception, and
// `monitor velto fault` its text; out of a fault handler the CPU's are
// forwarded and the reader is told of no handler.
TEST_F(ProxyTest, AStopInAFaultHandlerShowsTheFaultingContext) {
    // 'g' holds r0-r15 and xpsr; 'p' reads by number, and xpsr is 25.
    std::vector<uint32_t> cpu(26, 0);
    cpu[13] = 0x20000F00;
    cpu[14] = 0xFFFFFFFD;
    cpu[15] = 0x00000300;            // in the handler
    cpu[16] = cpu[25] = 0x01000003;  // IPSR 3: HardFault
    upstream.target().registers = cpu;
    std::vector<std::map<std::string, uint32_t, std::less<>>> seen;
    std::mutex seenMutex;
    options.faults = [&](velto::MemorySource&,
                         const std::map<std::string, uint32_t, std::less<>>& regs)
        -> velto::Result<velto::proxy::FaultView> {
        std::lock_guard lock(seenMutex);
        seen.push_back(regs);
        velto::proxy::FaultView view{"Fault: HardFault\n", {}};
        if (!regs.empty()) {
            for (int i = 0; i < 13; ++i)
                view.before["r" + std::to_string(i)] = 0xF0 + static_cast<uint32_t>(i);
            view.before["sp"] = 0x20000A00;
            view.before["lr"] = 0x00000401;
            view.before["pc"] = 0x00000200;
            view.before["xpsr"] = 0x01000000;
        }
        return view;
    };
    Start();
    RawGdb gdb = Gdb();
    std::vector<uint32_t> before(13);
    for (int i = 0; i < 13; ++i)
        before[i] = 0xF0 + static_cast<uint32_t>(i);
    before.insert(before.end(), {0x20000A00, 0x00000401, 0x00000200, 0x01000000});
    EXPECT_EQ(gdb.Ask("g"), WordsHex(before));
    EXPECT_EQ(gdb.Ask("pf"), WordsHex({0x00000200}));
    EXPECT_NE(gdb.Ask("P0=00000000")->find("before the fault's exception"), std::string::npos);
    ASSERT_TRUE(gdb.SendPacket("qRcmd," + Hex("velto fault")));
    EXPECT_EQ(gdb.Reply(), "O" + Hex("Fault: HardFault\n"));
    EXPECT_EQ(gdb.Reply(), "OK");
    {
        std::lock_guard lock(seenMutex);
        ASSERT_EQ(seen.size(), 1u);  // read once for the stop
        EXPECT_EQ(seen[0].at("pc"), 0x300u);
        EXPECT_EQ(seen[0].at("xpsr"), 0x01000003u);
    }
}

TEST_F(ProxyTest, OutOfAFaultHandlerTheCpuRegistersAreForwarded) {
    std::vector<uint32_t> cpu(26, 0);
    cpu[15] = 0x00000300;
    cpu[16] = cpu[25] = 0x01000000;  // thread mode
    upstream.target().registers = cpu;
    bool told = false;
    options.faults = [&](velto::MemorySource&,
                         const std::map<std::string, uint32_t, std::less<>>& regs)
        -> velto::Result<velto::proxy::FaultView> {
        told = regs.empty();
        return velto::proxy::FaultView{"Fault: none\n", {}};
    };
    Start();
    RawGdb gdb = Gdb();
    EXPECT_EQ(gdb.Ask("g"), WordsHex(cpu));  // forwarded as the server gave it
    EXPECT_TRUE(told);
}

}  // namespace
}  // namespace proxytest

namespace proxytest {
namespace {

// gdb's interrupt that halts a Cortex-M in an exception handler, on a stub
// without PSP (QEMU's): the proxy steps out to thread mode before it
// reports the stop, within its bound, and says so when the bound runs out;
// a stop the target made itself, or a stub with PSP, is left where it is.
struct StepOutCase {
    const char* name;
    uint32_t stepsInHandler;  // steps until IPSR reads 0 (UINT32_MAX: never)
    bool interrupt;           // gdb's Ctrl-C, else a breakpoint stop
    bool psp;                 // the description has psp
    uint32_t steps;           // steps the proxy takes (UINT32_MAX: bounded, many)
    bool said;                // a console line before the stop
};

class StepOutTest : public ProxyTest, public testing::WithParamInterface<StepOutCase> {};

TEST_P(StepOutTest, AnInterruptInAHandlerStepsOutToThreadMode) {
    const StepOutCase& c = GetParam();
    if (c.psp) {
        auto& core = upstream.target().annexes["arm-m-profile.xml"];
        core.insert(core.find("</feature>"), "<reg name=\"psp\" bitsize=\"32\" regnum=\"26\"/>\n");
    }
    auto left = std::make_shared<std::atomic<uint32_t>>(c.stepsInHandler);
    upstream.SetHandler([this, left, c](const std::string& p) {
        const uint32_t xpsr = *left == 0 ? 0x01000000 : 0x0100000F;
        if (p == "p19")  // xpsr: SysTick until the handler is left
            return fakegdb::Server::Packet(WordHex(xpsr));
        if (p == "g") {  // r0-r15, then xpsr
            std::string hex;
            for (uint32_t r = 0; r < 16; ++r)
                hex += WordHex(0x1000 + r);
            return fakegdb::Server::Packet(hex + WordHex(xpsr));
        }
        if (p == "s" || p == "vCont;s") {
            if (*left != 0 && *left != UINT32_MAX)
                --*left;
            return fakegdb::Server::Packet("T05thread:01;");
        }
        if (!c.interrupt && (p == "c" || p == "vCont;c"))
            return fakegdb::Server::Packet("T05thread:01;swbreak:;");
        return upstream.Default(p);
    });
    Start();
    RawGdb gdb = Gdb();
    ASSERT_TRUE(gdb.SendPacket("vCont;c"));
    if (c.interrupt) {
        ASSERT_TRUE(gdb.Send("\x03"));
    }
    auto reply = gdb.Reply();
    ASSERT_TRUE(reply);
    if (c.said) {
        ASSERT_EQ(reply->front(), 'O') << *reply;
        auto text = velto::gdb::FromHex(std::string_view(*reply).substr(1));
        ASSERT_TRUE(text);
        const std::string line(text->begin(), text->end());
        EXPECT_NE(line.find("SysTick (handler mode)"), std::string::npos) << line;
        EXPECT_NE(line.find("outer frames are unavailable"), std::string::npos) << line;
        reply = gdb.Reply();
        ASSERT_TRUE(reply);
    }
    // The stop gdb asked for: SIGINT for an interrupt, whatever the steps.
    EXPECT_EQ(reply->substr(0, 3), c.interrupt ? "T02" : "T05") << *reply;
    const size_t steps = upstream.CountPrefix("vCont;s") + upstream.CountPrefix("s");
    if (c.steps == UINT32_MAX) {
        EXPECT_GT(steps, 0u);
        EXPECT_LE(steps, 10000u);
    } else {
        EXPECT_EQ(steps, c.steps);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Proxy, StepOutTest,
    testing::Values(StepOutCase{"SysTickLeftIn3Steps", 3, true, false, 3, false},
                    StepOutCase{"ThreadModeAlready", 0, true, false, 0, false},
                    StepOutCase{"NeverReturnsBoundedAndSaid", UINT32_MAX, true, false, UINT32_MAX,
                                true},
                    StepOutCase{"BreakpointInTheHandlerStays", 3, false, false, 0, false},
                    StepOutCase{"StubWithPspUnwindsItself", 3, true, true, 0, false}),
    [](const testing::TestParamInfo<StepOutCase>& info) { return std::string(info.param.name); });

// A stub that falls silent while the proxy steps out of a handler: the
// steps and their halt hold gdb's stop for their bound, not for the reply
// time-out (30 s here), and gdb's console says why the session ends.
TEST_F(ProxyTest, AStubSilentWhileSteppingOutHoldsTheStopOnlyForTheStepsBound) {
    options.client.replyTimeout = Millis(30000);
    options.client.haltTimeout = Millis(300);
    auto reads = std::make_shared<std::atomic<int>>(0);
    upstream.SetHandler([this, reads](const std::string& p) {
        if (p == "p19" || p == "g") {  // xpsr: SysTick, then no answer any more
            if ((*reads)++ > 0)
                return fakegdb::Server::Reply{};
            std::string hex;
            for (uint32_t r = 0; r < 16 && p == "g"; ++r)
                hex += WordHex(0x1000 + r);
            return fakegdb::Server::Packet(hex + WordHex(0x0100000F));
        }
        if (p == "s" || p == "vCont;s")
            return fakegdb::Server::Packet("T05thread:01;");
        return upstream.Default(p);
    });
    Start();
    RawGdb gdb = Gdb();
    ASSERT_TRUE(gdb.SendPacket("vCont;c"));
    ASSERT_TRUE(gdb.Send("\x03"));
    const auto interrupted = velto::gdb::Clock::now();
    auto reply = gdb.Reply(Millis(40000));
    ASSERT_TRUE(reply);
    ASSERT_EQ(reply->front(), 'O') << *reply;
    auto text = velto::gdb::FromHex(std::string_view(*reply).substr(1));
    ASSERT_TRUE(text);
    EXPECT_NE(std::string(text->begin(), text->end()).find("while stepping out"),
              std::string::npos);
    EXPECT_TRUE(gdb.ClosedWithin(Millis(40000)));
    EXPECT_LT(velto::gdb::Clock::now() - interrupted, Millis(10000));
    EXPECT_EQ(reads->load(), 2);
}

}  // namespace
}  // namespace proxytest

namespace proxytest {
namespace {

// Stopped (Ctrl-C) while gdb holds the target halted: the target is
// resumed, or kept halted with keepHalted, and the log says which.
class LetGoTest : public ProxyTest, public testing::WithParamInterface<bool> {};

TEST_P(LetGoTest, StoppingWithGdbAttachedResumesTheTargetUnlessKeptHalted) {
    const bool keep = GetParam();
    options.keepHalted = keep;
    Start();
    RawGdb gdb = Gdb();
    ASSERT_TRUE(gdb.Ask("?"));
    const auto resumes = [&] {
        return upstream.CountPrefix("c") + upstream.CountPrefix("vCont;c");
    };
    const size_t before = resumes();
    TearDown();  // the proxy stops, gdb still connected
    EXPECT_EQ(resumes(), before + (keep ? 0 : 1));
    const auto log = Log();
    const std::string said = keep ? "the target stays halted" : "resumed the target";
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& line) {
        return line.find(said) != std::string::npos;
    }));
}

INSTANTIATE_TEST_SUITE_P(Proxy, LetGoTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "KeepHalted" : "Resume");
                         });

}  // namespace
}  // namespace proxytest
