// SPDX-License-Identifier: Apache-2.0
// The proxy under abuse: broken and oversized packets, a gdb that leaves
// mid-packet or mid-run, an upstream that dies, stalls or never stops, and
// many sessions in a row. Every case ends in bounded time with an error
// for gdb, and the next session works; nothing is left open.
#include <dirent.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/proxy/proxy_fixture.h"

namespace proxytest {
namespace {

using velto::gdb::Checksum;
using velto::gdb::WireEvent;

int OpenDescriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            ++n;
        closedir(d);
    }
    return n;
}

std::string Frame(std::string_view raw) {
    char cs[3];
    std::snprintf(cs, sizeof cs, "%02x", Checksum(raw));
    return std::string("$").append(raw).append("#").append(cs);
}

// What gdb is told when the upstream fails.
constexpr std::string_view kLost = "E.velto gdbserver lost the GDB server of the target (";

bool Logged(const std::vector<std::string>& log, std::string_view text) {
    for (auto& line : log) {
        if (line.find(text) != std::string::npos)
            return true;
    }
    return false;
}

TEST_F(ProxyTest, BrokenPacketsGetErrorsAndTheSessionGoesOn) {
    options.packetTimeout = Millis(300);
    Start();
    RawGdb gdb = Gdb();
    // Bad checksum: '-', and the retransmission is served.
    ASSERT_TRUE(gdb.Send("$qC#00"));
    auto nak = gdb.Next();
    ASSERT_TRUE(nak);
    EXPECT_EQ(nak->kind, WireEvent::Kind::kNak);
    EXPECT_EQ(gdb.Ask("qC"), "QC20000100");
    // Undecodable (a run-length marker with nothing before it) and
    // oversized packets: an error reply each.
    ASSERT_TRUE(gdb.Send(Frame("*x")));
    EXPECT_EQ(gdb.Reply(), "E01");
    ASSERT_TRUE(gdb.Send(Frame(std::string(300000, 'a'))));
    EXPECT_EQ(gdb.Reply(), "E01");
    // gdb asks for the last reply again: it comes again.
    ASSERT_TRUE(gdb.Send("-"));
    EXPECT_EQ(gdb.Reply(), "E01");
    // A packet that never ends is dropped after the packet time-out; its
    // tail, sent once the proxy has dropped it, then is only stray bytes.
    ASSERT_TRUE(gdb.Send("$q"));
    ASSERT_TRUE(AwaitLogged("incomplete"));
    ASSERT_TRUE(gdb.Send("C#b4"));
    EXPECT_FALSE(gdb.Reply(Millis(300)));
    EXPECT_EQ(gdb.Ask("qC"), "QC20000100");
    EXPECT_TRUE(Logged(Log(), "bad checksum"));
}

TEST_F(ProxyTest, RepeatedSessionsLeaveNothingOpen) {
    // Like QEMU, the upstream halts the target when a client connects.
    upstream.SetHandler([this](const std::string& p) {
        if (p.rfind("qSupported", 0) == 0)
            upstream.target().running = false;
        return upstream.Default(p);
    });
    int before = OpenDescriptors();
    Start();
    for (int i = 0; i < 12; ++i) {
        RawGdb gdb = Gdb();
        switch (i % 3) {
            case 0:  // leaves mid-packet
                gdb.Send("$qfThreadIn");
                break;
            case 1:  // leaves after a normal exchange
                EXPECT_EQ(gdb.Ask("qC"), "QC20000100") << i;
                break;
            case 2:  // leaves while the target runs
                gdb.SendPacket("c");
                gdb.Next();  // '+'
                break;
        }
    }
    // The last session is served normally; the fake upstream halts on
    // connect like QEMU does.
    {
        RawGdb gdb = Gdb();
        EXPECT_EQ(gdb.Ask("?"), "T05thread:20000100;");
    }
    // A gdb that left while the target ran left it running.
    EXPECT_EQ(upstream.CountPrefix("\x03"), 0u);
    // Sockets close as each side notices; give them a bounded moment.
    int after = 0;
    for (int i = 0; i < 100; ++i) {
        after = OpenDescriptors();
        if (after <= before + 1)  // the proxy's listener
            break;
        std::this_thread::sleep_for(Millis(20));
    }
    EXPECT_LE(after, before + 1);
}

TEST_F(ProxyTest, UpstreamThatDiesEndsTheSessionWithAnError) {
    upstream.SetHandler([this](const std::string& p) {
        if (p[0] == 'm')
            return fakegdb::Server::Reply{"", true};
        return upstream.Default(p);
    });
    Start();
    RawGdb gdb = Gdb();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(gdb.Ask("m20000000,4")->starts_with(kLost));
    EXPECT_TRUE(gdb.ClosedWithin(options.client.replyTimeout));
    // At once, not after the reply time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, options.client.replyTimeout);
    EXPECT_TRUE(Logged(Log(), "the GDB server failed on 'm20000000,4'"));
    // The next gdb gets a fresh upstream connection.
    upstream.SetHandler([this](const std::string& p) { return upstream.Default(p); });
    RawGdb next = Gdb();
    EXPECT_EQ(next.Ask("qC"), "QC20000100");
}

TEST_F(ProxyTest, UpstreamThatStallsIsGivenUpAfterItsTimeOut) {
    upstream.SetHandler([this](const std::string& p) {
        if (p.rfind("qRcmd", 0) == 0)
            return fakegdb::Server::Reply{};  // never answers
        return upstream.Default(p);
    });
    options.client.replyTimeout = Millis(500);
    Start();
    RawGdb gdb = Gdb();
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(gdb.Ask("qRcmd,7265736574")->starts_with(kLost));
    EXPECT_TRUE(gdb.ClosedWithin(Millis(10000)));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, Millis(450));    // it waited the reply time-out ...
    EXPECT_LT(took, Millis(10000));  // ... and gave up, far from the default one
}

TEST_F(ProxyTest, TargetThatNeverStopsEndsTheSession) {
    upstream.SetHandler([this](const std::string& p) {
        if (p == "\x03")
            return fakegdb::Server::Reply{};  // ignores the interrupt
        return upstream.Default(p);
    });
    options.client.haltTimeout = Millis(500);
    Start();
    RawGdb gdb = Gdb();
    ASSERT_TRUE(gdb.SendPacket("c"));
    std::this_thread::sleep_for(Millis(50));
    ASSERT_TRUE(gdb.Send("\x03"));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(gdb.ClosedWithin(Millis(10000)));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Millis(10000));
    EXPECT_TRUE(Logged(Log(), "did not stop"));
}

TEST_F(ProxyTest, UnreachableUpstreamIsExplainedToGdb) {
    fakegdb::RefusingPort refusing;
    options.upstream = velto::proxy::ServerAt({"127.0.0.1", refusing.port()});
    Start();
    RawGdb gdb = Gdb();
    auto reply = gdb.Ask("qSupported:multiprocess+;swbreak+");
    ASSERT_TRUE(reply);
    const std::string where = "127.0.0.1:" + std::to_string(refusing.port());
    EXPECT_TRUE(reply->starts_with("E.velto gdbserver cannot reach the GDB server at " + where))
        << *reply;
    EXPECT_TRUE(gdb.ClosedWithin(Millis(3000)));
    EXPECT_TRUE(Logged(Log(), "cannot reach the GDB server at " + where));
}

TEST_F(ProxyTest, SecondGdbIsRefusedAtOnceAndTheFirstGoesOn) {
    Start();
    RawGdb first = Gdb();
    ASSERT_EQ(first.Ask("qC"), "QC20000100");
    const auto packetsBefore = upstream.Packets().size();

    RawGdb second = Gdb();
    auto t0 = std::chrono::steady_clock::now();
    auto refused = second.Ask("qSupported:multiprocess+");
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("E.velto gdbserver serves one gdb at a time")) << *refused;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, Millis(1000));
    second.Close();
    // One that says nothing is closed too, within a bound.
    RawGdb silent = Gdb();
    EXPECT_TRUE(silent.ClosedWithin(Millis(5000)));
    EXPECT_TRUE(AwaitLogged("refused a second gdb"));

    // The first session did not notice, and nothing reached the upstream.
    EXPECT_EQ(first.Ask("qfThreadInfo"), "m20000100,20000200,20000300");
    EXPECT_EQ(upstream.Packets().size(), packetsBefore);
}

TEST_F(ProxyTest, GdbThatSaysNothingIsDroppedWithoutTouchingTheTarget) {
    options.handshakeTimeout = Millis(300);
    Start();
    for (std::string_view start : {"", "$qSupported:multipro"}) {
        RawGdb silent = Gdb();
        ASSERT_TRUE(silent.Send(start) || start.empty());
        EXPECT_TRUE(silent.ClosedWithin(Millis(3000))) << start;
    }
    EXPECT_TRUE(AwaitLogged("sent no complete packet within 300 ms"));
    EXPECT_TRUE(upstream.Packets().empty());  // QEMU would have halted the target
    RawGdb next = Gdb();
    EXPECT_EQ(next.Ask("qC"), "QC20000100");
}

TEST(ProxyQueue, ConnectionWhosePeerLeftIsNotServed) {
    fakegdb::Server upstream;
    velto::proxy::ProxyOptions options;
    options.listenPort = 0;
    options.upstream = velto::proxy::ServerAt({"127.0.0.1", upstream.port()});
    std::vector<std::string> log;
    auto proxy = velto::proxy::Proxy::Listen(options, {},
                                             [&](const std::string& line) { log.push_back(line); });
    ASSERT_TRUE(proxy) << proxy.error().message;
    // A gdb that asked and gave up while it waited in the listen queue.
    {
        auto gone = RawGdb::Connect(proxy->port());
        ASSERT_TRUE(gone);
        ASSERT_TRUE(gone->SendPacket("qSupported:multiprocess+"));
    }
    std::atomic<bool> stop{false};
    ASSERT_TRUE(proxy->ServeOne(Millis(2000), stop));
    EXPECT_TRUE(Logged(log, "left before its session began")) << testing::PrintToString(log);
    EXPECT_TRUE(upstream.Packets().empty());
}

// An upstream that keeps sending instead of answering is given up when the
// bound of a reply, counted from the request, has passed, whatever it sends:
// broken packets (given up after a few resend requests), or notifications,
// console output and stray bytes, which are skipped but do not keep the
// wait going. The slot is free afterwards.
TEST_F(ProxyTest, UpstreamThatFloodsIsGivenUpAtTheDeadline) {
    const std::string filler(200, 'x');
    const std::string broken = "$O41#00" + filler;
    std::string chatter;  // in large writes, so that the proxy never finds the socket empty
    for (int i = 0; i < 500; ++i) {
        chatter += velto::gdb::EncodeNotification("Stop:T05") + "garbage+-" +
                   velto::gdb::EncodePacket("O" + velto::HexBytes(filler));
    }
    options.client.replyTimeout = Millis(500);
    options.client.replyBound = Millis(500);
    Start();
    for (const std::string& noise : {broken, chatter}) {
        upstream.SetHandler([this, noise](const std::string& p) {
            if (p.rfind("qRcmd", 0) == 0)
                return fakegdb::Server::Reply{noise, false, Millis(2500)};
            return upstream.Default(p);
        });
        {
            RawGdb gdb = Gdb();
            // Asked to answer well before the flood ends.
            auto reply = gdb.Ask("qRcmd,7265736574", Millis(2000));
            ASSERT_TRUE(reply) << (noise == broken ? "broken" : "chatter");
            EXPECT_TRUE(reply->starts_with(kLost)) << *reply;
            EXPECT_TRUE(gdb.ClosedWithin(Millis(2000)));
        }
        ASSERT_TRUE(AwaitLogged("session ended"));
        upstream.SetHandler([this](const std::string& p) { return upstream.Default(p); });
        RawGdb next = Gdb();
        EXPECT_EQ(next.Ask("qC"), "QC20000100");
    }
}

// Only well-formed resumes wait for a stop: a malformed one, and a resume
// the server refuses at once, get the server's own answer.
TEST_F(ProxyTest, ResumesTheServerAnswersAtOnceGetTheirAnswer) {
    upstream.SetHandler([this](const std::string& p) {
        if (p == "C05")
            return fakegdb::Server::Packet("E16");  // refused
        return upstream.Default(p);                 // "" for what it does not know
    });
    Start();
    RawGdb gdb = Gdb();
    for (const char* malformed :
         {"vCont;", "vCont;t", "vCont;x", "vCont;r0,0", "vCont;C", "S", "cZZ", "Czz"}) {
        EXPECT_EQ(gdb.Ask(malformed, Millis(3000)), "") << malformed;
    }
    EXPECT_EQ(gdb.Ask("C05", Millis(3000)), "E16");
    // The target was taken to be halted where it was: the session goes on.
    EXPECT_EQ(gdb.Ask("?"), "T05thread:20000100;");
    EXPECT_EQ(upstream.CountPrefix("\x03"), 0u);
}

// Console output that floods in while the proxy waits for a reply is kept
// to its newest 64 KiB; the rest is counted and logged.
TEST_F(ProxyTest, ConsoleFloodIsBounded) {
    std::string flood;
    const std::string line = "O" + velto::HexBytes(std::string_view(std::string(999, 'a') + "\n"));
    for (int i = 0; i < 2000; ++i)  // 2 MB of output
        flood += velto::gdb::EncodePacket(line);
    flood += velto::gdb::EncodePacket("OK");
    upstream.SetHandler([this, flood](const std::string& p) {
        if (p.rfind("qRcmd", 0) == 0)
            return fakegdb::Server::Reply{flood};
        return upstream.Default(p);
    });
    Start();
    RawGdb gdb = Gdb();
    ASSERT_TRUE(gdb.SendPacket("qRcmd,6c6f67"));
    std::size_t console = 0;
    std::string reply;
    for (;;) {
        reply = gdb.Reply().value_or("(none)");
        if (reply == "OK" || reply[0] != 'O')
            break;
        console += (reply.size() - 1) / 2;
    }
    EXPECT_EQ(reply, "OK");
    EXPECT_GT(console, 0u);
    EXPECT_LE(console, 64u * 1024);
    EXPECT_TRUE(AwaitLogged("bytes of the GDB server's console output"));
}

// One gdb packet gets one deadline, however many upstream requests answer
// it: here each is answered within the bound, together they are not.
TEST_F(ProxyTest, OnePacketHasOneDeadlineForAllItsUpstreamRequests) {
    upstream.SetHandler([this](const std::string& p) {
        if (p[0] == 'm')
            std::this_thread::sleep_for(Millis(600));
        return upstream.Default(p);
    });
    options.client.replyTimeout = Millis(1000);
    options.client.replyBound = Millis(1000);
    options.programRanges = {{0x20000000, 0x2000}};  // mapped up to 0x20001000 only
    Start();
    RawGdb gdb = Gdb();
    // Crosses the end of the mapped memory: the cache's read, then gdb's
    // own request as it is, each 600 ms.
    auto reply = gdb.Ask("m20000ff0,20", Millis(5000));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(kLost)) << *reply;
    EXPECT_GE(upstream.CountPrefix("m"), 2u);  // each within the time-out
}

// A link that breaks while the task list is read is reported as that, not
// as a thread gdb named that does not exist.
TEST_F(ProxyTest, UpstreamLostDuringTheTaskRefreshIsReportedAsSuch) {
    kernel.nameAt = 0x20000010;  // the refresh reads target memory
    upstream.SetHandler([this](const std::string& p) {
        if (p[0] == 'm')
            return fakegdb::Server::Reply{"", true};  // the server goes away
        return upstream.Default(p);
    });
    Start();
    RawGdb gdb = Gdb();
    auto reply = gdb.Ask("Hg20000200");
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(kLost)) << *reply;
    EXPECT_NE(reply->find("task list"), std::string::npos) << *reply;
    EXPECT_TRUE(gdb.ClosedWithin(Millis(3000)));
}

}  // namespace
}  // namespace proxytest

namespace proxytest {
namespace {

// gdb that leaves while the upstream floods valid packets or crawls ends
// the upstream exchange at once: the next gdb is served without waiting
// for the reply's bound (here a minute). A gdb that sends half a packet
// and stops is dropped after the handshake time-out.
TEST_F(ProxyTest, GdbThatLeavesFreesTheSlotAtOnce) {
    const std::string console = velto::gdb::EncodePacket("O" + velto::HexBytes("chatter\n"));
    struct Case {
        const char* name;
        fakegdb::Server::Reply reply;
    } cases[] = {
        {"flood", {console, false, Millis(60000)}},
        {"crawl", {velto::gdb::EncodePacket(std::string(4000, 'a')), false, Millis(0), 100}},
    };
    options.client.replyTimeout = Millis(60000);
    options.client.replyBound = Millis(60000);
    options.handshakeTimeout = Millis(500);
    // This case's session, ended: the log's lines from `from` up to its
    // "session ended" (empty when none came in time).
    const auto endedSince = [this](size_t from) {
        const auto until = std::chrono::steady_clock::now() + Millis(10000);
        while (std::chrono::steady_clock::now() < until) {
            const std::vector<std::string> log = Log();
            for (size_t i = from; i < log.size(); ++i) {
                if (log[i].find("session ended") != std::string::npos)
                    return std::vector<std::string>(log.begin() + from, log.begin() + i + 1);
            }
            std::this_thread::sleep_for(Millis(10));
        }
        return std::vector<std::string>{};
    };
    Start();
    for (const Case& k : cases) {
        upstream.SetHandler([this, &k](const std::string& p) {
            if (p == "qCRC:0,4")
                return k.reply;
            return upstream.Default(p);
        });
        const size_t from = Log().size();
        {
            RawGdb gdb = Gdb();
            ASSERT_TRUE(gdb.SendPacket("qCRC:0,4"));
            ASSERT_TRUE(gdb.Next());  // '+': the proxy waits for the upstream
        }                             // and gdb gives up
        // Whether gdb's leaving is seen while the upstream is asked or
        // before the session reaches it, the session ends at once.
        const std::vector<std::string> session = endedSince(from);
        ASSERT_FALSE(session.empty()) << k.name;
        EXPECT_TRUE(Logged(session, "gdb closed its connection") ||
                    Logged(session, "gdb left before its session began"))
            << k.name;
        upstream.SetHandler([this](const std::string& p) { return upstream.Default(p); });
        const size_t beforeNext = Log().size();
        {
            RawGdb next = Gdb();
            EXPECT_EQ(next.Ask("qC", Millis(10000)), "QC20000100") << k.name;
        }
        ASSERT_FALSE(endedSince(beforeNext).empty()) << k.name;  // before the next case looks
    }
    {
        RawGdb half = Gdb();
        ASSERT_TRUE(half.Send("$qfThread"));
        EXPECT_TRUE(half.ClosedWithin(Millis(10000)));
    }
    EXPECT_TRUE(Logged(Log(), "sent no complete packet"));
    RawGdb last = Gdb();
    EXPECT_EQ(last.Ask("qC", Millis(10000)), "QC20000100");
}

}  // namespace
}  // namespace proxytest

namespace proxytest {
namespace {

// Packets the proxy cannot pass on whole and in a known form are answered
// here and never reach the upstream: malformed 'b' (QEMU answers those
// twice), a register the description does not hold (QEMU exits on a 'p'
// past 0x80000000), a register block of the wrong size and an 'F' with no
// File-I/O request pending (QEMU never answers those). A reply the
// upstream sends twice is dropped and logged, never paired with the next
// request; the session stays in step.
TEST_F(ProxyTest, PacketsOutOfFormAreAnsweredHereAndTheSessionStaysInStep) {
    upstream.SetHandler([this](const std::string& p) {
        if (p[0] == 'b' || p == "qTwice")  // as QEMU answers "bz"
            return fakegdb::Server::Reply{velto::gdb::EncodePacket("E22") +
                                          velto::gdb::EncodePacket("")};
        return upstream.Default(p);
    });
    Start();
    RawGdb gdb = Gdb();
    const std::string g = gdb.Ask("g").value_or("");
    ASSERT_EQ(g.size(), 17u * 8);
    const struct {
        const char* packet;
        const char* reply;
    } refused[] = {
        {"bz", ""},        {"b/x", ""},  {"p80000000", "E01"}, {"p40", "E01"}, {"Pzz=00", "E01"},
        {"P40=00", "E01"}, {"G", "E01"}, {"G00", "E01"},       {"F0", "E01"},  {"F-1,9", "E01"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(gdb.Ask(r.packet), r.reply) << r.packet;
    for (const char* never : {"b", "p8", "p4", "P4", "G", "F"})
        EXPECT_EQ(upstream.CountPrefix(never), 0u) << never;
    EXPECT_EQ(gdb.Ask("p4"), g.substr(4 * 8, 8));  // registers it holds go on as before
    EXPECT_TRUE(gdb.Ask("G" + g));
    EXPECT_EQ(upstream.CountPrefix("G"), 1u);

    EXPECT_EQ(gdb.Ask("qTwice"), "E22");
    EXPECT_EQ(
        gdb.Ask("m20000000,4"),
        velto::HexBytes(std::vector<uint8_t>{
            fakegdb::Target::PatternByte(0x20000000), fakegdb::Target::PatternByte(0x20000001),
            fakegdb::Target::PatternByte(0x20000002), fakegdb::Target::PatternByte(0x20000003)}));
    EXPECT_EQ(gdb.Ask("qfThreadInfo"), "m20000100,20000200,20000300");
    EXPECT_TRUE(AwaitLogged("which came when no request was waiting for it"));
}

// A File-I/O request of the target while it runs goes to gdb, and gdb's
// answer to it goes on to the target, which runs on to its stop.
TEST_F(ProxyTest, FileIoRequestOfTheTargetGetsGdbsAnswer) {
    upstream.SetHandler([this](const std::string& p) {
        if (p == "c")
            return fakegdb::Server::Packet("Fwrite,1,20000000,4");
        if (p == "F4")
            return fakegdb::Server::Packet("T05");
        return upstream.Default(p);
    });
    Start();
    RawGdb gdb = Gdb();
    EXPECT_EQ(gdb.Ask("c"), "Fwrite,1,20000000,4");
    EXPECT_TRUE(gdb.Ask("m20000000,4"));  // gdb reads the buffer meanwhile
    EXPECT_EQ(upstream.CountPrefix("\x03"), 0u);
    EXPECT_EQ(gdb.Ask("F4"), "T05thread:20000100;");
    EXPECT_EQ(gdb.Ask("F4"), "E01");  // none pending any more
    EXPECT_EQ(upstream.CountPrefix("F4"), 1u);
}

}  // namespace
}  // namespace proxytest

namespace proxytest {
namespace {

// The console output gdb gets as it connects (before qTStatus's reply).
std::string ConsoleAtConnect(RawGdb& gdb) {
    std::string console;
    for (auto reply = gdb.Ask("qTStatus"); reply && velto::gdb::IsConsoleOutput(*reply);
         reply = gdb.Reply()) {
        auto text = velto::gdb::FromHex(std::string_view(*reply).substr(1));
        console.append(text->begin(), text->end());
    }
    return console;
}

// A link that makes a reply of a whole packet take over a second (here as
// given: 1 KB/s) is told to gdb once, with the remotetimeout to set; a
// quick one is not.
TEST_F(ProxyTest, ASlowLinkTellsGdbItsRemoteTimeoutOnce) {
    options.linkLatency = 0.01;
    options.linkBandwidth = 1000;
    Start();
    RawGdb gdb = Gdb();
    const std::string console = ConsoleAtConnect(gdb);
    EXPECT_NE(console.find("\n  set remotetimeout 70\n"), std::string::npos) << console;
    EXPECT_NE(console.find("about 4.1 s"), std::string::npos) << console;
    ASSERT_TRUE(gdb.SendPacket("qRcmd,76656c746f"));  // monitor velto: console output, not again
    auto reply = gdb.Reply();
    for (; reply && velto::gdb::IsConsoleOutput(*reply); reply = gdb.Reply())
        EXPECT_EQ(reply->find(velto::HexBytes("remotetimeout")), std::string::npos);
    EXPECT_EQ(reply, "OK");
}

TEST_F(ProxyTest, AQuickLinkSaysNothingOfTheRemoteTimeout) {
    Start();
    RawGdb gdb = Gdb();
    EXPECT_EQ(ConsoleAtConnect(gdb).find("remotetimeout"), std::string::npos);
}

}  // namespace
}  // namespace proxytest
