// SPDX-License-Identifier: Apache-2.0
// The client against an in-process fake GDB server: handshake, packets and
// acknowledgements, memory reads split and narrowed, registers, run control
// and the errors of a broken link.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/gdb/client.h"
#include "tests/gdb/fake_gdb_server.h"

namespace {

using velto::Errc;
using velto::gdb::Client;
using velto::gdb::ClientOptions;
using velto::gdb::Millis;
using velto::gdb::TargetState;

constexpr uint32_t kRam = 0x20000000;

// Generous bounds for a loaded machine (a test that passes never waits
// them out); the tests that wait for a time-out on purpose use Short().
ClientOptions Fast() {
    // All three bounds are set here, so Short() and the slow-reply test can start from this and
    // change just the ones they are about.
    ClientOptions o;
    o.connectTimeout = Millis(10000);
    o.replyTimeout = Millis(10000);
    o.haltTimeout = Millis(10000);
    return o;
}

ClientOptions Short() {
    // The connect bound stays at ten seconds, since the tests that use this wait for a reply or a
    // stop, not for a connection.
    ClientOptions o = Fast();
    // Still long enough for the handshake on a loaded machine.
    o.replyTimeout = Millis(1000);
    o.haltTimeout = Millis(1000);
    return o;
}

// How long the tests wait for a stop reply the fake sends at once.
constexpr Millis kStopWait{10000};

// Each test gets its own server, with RAM mapped from 0x20000000 up to 0x20003000. SetUp does not
// connect, so a test can still change the target or install a handler that has to be in place
// before the handshake.
class ClientTest : public testing::Test {
  protected:
    void SetUp() override {
        fakegdb::AddCortexMDescription(server.target());
        server.target().MapPattern(kRam, 0x3000);
    }
    Client Connect(ClientOptions options = Fast()) {
        auto c = Client::Connect("127.0.0.1", server.port(), options);
        // ADD_FAILURE records the reason, because the fatal ASSERT macros work only in functions
        // that return void.
        if (!c)
            ADD_FAILURE() << c.error().message;
        return std::move(c.value());
    }
    fakegdb::Server server;
};

TEST_F(ClientTest, HandshakeLearnsFeaturesRegistersAndState) {
    Client c = Connect();
    EXPECT_EQ(c.features().packetSize, 0x1000u);
    EXPECT_TRUE(c.features().xferFeatures);
    EXPECT_TRUE(c.features().vContContinue);
    EXPECT_TRUE(c.features().vContStep);
    // A memory reply spends two hex digits on each byte, so a packet size of 0x1000 (4096) carries
    // at most 2048 bytes.
    EXPECT_EQ(c.memoryChunk(), 2048u);
    EXPECT_EQ(c.state(), TargetState::kHalted);
    ASSERT_EQ(c.description().registers.size(), 17u);
    EXPECT_EQ(c.description().registers[13].name, "sp");
    // The place in the list and the register number differ: xpsr is the last of 17 entries, at
    // index 16, yet its number is 25.
    EXPECT_EQ(c.description().Find("xpsr")->regnum, 25u);
    EXPECT_EQ(c.description().architecture, "arm");
    // target.xml first, then its include, each by qXfer.
    auto xfer = server.PacketsStartingWith("qXfer:features:read:");
    // Exactly two requests means that each document arrived in one piece. With smaller packets a
    // document takes several, as the next test shows.
    ASSERT_EQ(xfer.size(), 2u);
    // rfind with position 0 is a prefix test. It pins the document and the starting offset but
    // leaves the requested length open.
    EXPECT_EQ(xfer[0].rfind("qXfer:features:read:target.xml:0,", 0), 0u);
    EXPECT_EQ(xfer[1].rfind("qXfer:features:read:arm-m-profile.xml:0,", 0), 0u);
}

TEST_F(ClientTest, SmallPacketSizeBoundsReadsAndXfer) {
    // This must be set before connecting, because the client takes its limits from the handshake.
    // 0x40 is 64 characters, which leaves 32 bytes of memory for each read.
    server.target().supported = "PacketSize=40;qXfer:features:read+";
    server.target().vcont = "";
    Client c = Connect();
    EXPECT_EQ(c.memoryChunk(), 0x20u);
    EXPECT_FALSE(c.features().vContContinue);
    EXPECT_EQ(c.description().registers.size(), 17u);
    // The description no longer fits one reply, so the client has to ask again at growing offsets
    // and join the pieces. The 17 registers above show that the joined text still parses.
    EXPECT_GT(server.CountPrefix("qXfer:features:read:target.xml:"), 2u);
    std::vector<uint8_t> buf(100);
    server.ClearPackets();
    ASSERT_EQ(*c.Read(kRam, buf), 100u);
    EXPECT_EQ(server.CountPrefix("m"), 4u);  // 32 + 32 + 32 + 4
    ASSERT_TRUE(c.Continue());
    EXPECT_EQ(server.CountPrefix("c"), 1u);  // no vCont offered
}

// A server that will not serve (velto gdbserver without its upstream)
// answers the first packet with its reason, which the client keeps.
TEST_F(ClientTest, RefusalToServeKeepsTheServersReason) {
    // The text after "E." is the reason in plain words. The client must put "refused: " before it,
    // not reduce it to an error number.
    server.target().supported = "E.cannot reach the GDB server at 127.0.0.1:1";
    auto c = Client::Connect("127.0.0.1", server.port(), Fast());
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().message.find("refused: cannot reach the GDB server at 127.0.0.1:1"),
              std::string::npos)
        << c.error().message;
}

// A stub whose target was running when the client came (QEMU without -S)
// stops it on the first byte and sends a stop reply nobody asked for. It
// must not be taken for the answer to a handshake request, wherever in the
// handshake it lands.
TEST_F(ClientTest, UnpromptedStopReplyDuringHandshakeIsNotTakenForAReply) {
    // The three prefixes put the stray stop reply at the feature query, at the vCont query and at
    // the description transfer.
    for (std::string before : {"qSupported", "vCont?", "qXfer:features:read:target.xml"}) {
        SCOPED_TRACE(before);
        bool sent = false;
        server.SetHandler([&](const std::string& p) -> fakegdb::Server::Reply {
            auto reply = server.Default(p);
            // The flag limits this to one stray reply for each connection, even if several
            // requests start with the same prefix.
            if (!sent && p.rfind(before, 0) == 0) {
                sent = true;
                // The stop reply goes in front of the real answer in the same bytes, so the client
                // is bound to read it first while it waits for that answer.
                reply.wire = fakegdb::Server::Packet("T02thread:01;").wire + reply.wire;
            }
            return reply;
        });
        auto c = Client::Connect("127.0.0.1", server.port(), Fast());
        ASSERT_TRUE(c) << c.error().message;
        EXPECT_TRUE(sent);
        EXPECT_EQ(c->features().packetSize, 0x1000u);
        EXPECT_TRUE(c->features().vContContinue);
        EXPECT_EQ(c->description().registers.size(), 17u);
        EXPECT_EQ(c->state(), TargetState::kHalted);
        // Nothing left over to be taken for the reply to the next request.
        std::vector<uint8_t> buf(4);
        // If the real answer had been left unread, it would be taken for the reply to this read,
        // and the count or the byte would be wrong.
        ASSERT_EQ(*c->Read(kRam, buf), 4u);
        EXPECT_EQ(buf[0], fakegdb::Target::PatternByte(kRam));
        c->Close();
    }
}

TEST_F(ClientTest, RetransmitsOnNakAndGivesUpAfterTheLimit) {
    Client c = Connect();
    c.ResetStats();
    // The server rejects the first two copies and takes the third. Resends count as packets sent
    // but not as round trips, hence 3 and 1 below.
    server.NakNext(2);
    auto r = c.Transact("m20000000,4");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->size(), 8u);
    EXPECT_EQ(c.stats().roundTrips, 1u);
    EXPECT_EQ(c.stats().packetsSent, 3u);  // the first and two resends

    // One hundred rejections are more than the client's resend limit. It then gives up the
    // connection as well as the request, so the next request fails with kClosed.
    server.NakNext(100);
    auto bad = c.Transact("m20000000,4");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, Errc::kMalformed);
    EXPECT_FALSE(c.connected());
    EXPECT_EQ(c.Transact("?").error().code, Errc::kClosed);
}

TEST_F(ClientTest, BadReplyChecksumIsNakedAndResent) {
    // The fake sends a corrupted copy and then a good one, as a stub resends
    // after the client's '-'.
    server.SetHandler([&](const std::string& p) -> fakegdb::Server::Reply {
        // The checksum is the sum of the characters: "00" gives 0x30 + 0x30 = 0x60, so 01 is wrong
        // and this copy must be rejected. Other packets get the default answer, which the
        // handshake needs.
        if (p == "g")
            return {"$00#01" + fakegdb::Server::Packet("aabbccdd").wire};
        return server.Default(p);
    });
    Client c = Connect();
    auto g = c.ReadAllRegistersHex();
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(*g, "aabbccdd");
    // The good copy is already on its way behind the bad one, so the client can return before the
    // server has read the '-'. The count is therefore awaited before it is checked.
    EXPECT_TRUE(server.AwaitNaks(1, Millis(10000)));
    EXPECT_EQ(server.naksReceived(), 1);
}

TEST_F(ClientTest, ReadsAreSplitAtTheMaximumPacket) {
    Client c = Connect();
    // The handshake packets are dropped so that the list below can be compared as a whole.
    server.ClearPackets();
    std::vector<uint8_t> buf(5000);
    // Packets are cut by length from the starting address, not at aligned boundaries: 5000 = 2048
    // + 2048 + 904, and 904 is 0x388.
    auto n = c.Read(kRam + 3, buf);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 5000u);
    EXPECT_EQ(server.Packets(),
              (std::vector<std::string>{"m20000003,800", "m20000803,800", "m20001003,388"}));
    // Checking every byte, not just the count, shows that the three replies were placed one after
    // the other without a gap or overlap.
    for (std::size_t i = 0; i < buf.size(); ++i) {
        ASSERT_EQ(buf[i], fakegdb::Target::PatternByte(kRam + 3 + uint32_t(i))) << i;
    }
    EXPECT_EQ(c.stats().memoryPackets, 3u);
    EXPECT_EQ(c.stats().memoryBytes, 5000u);
}

TEST_F(ClientTest, PipelinedReadsTakeOneRoundTrip) {
    Client c = Connect();
    c.ResetStats();
    // The unreadable range stands in the middle, so the test shows that the replies after a
    // failure still go to the right ranges. The last range ends exactly at the end of RAM.
    const velto::ByteRange ranges[] = {{kRam, 2048}, {0x10, 4}, {kRam + 0x2ff0, 16}};
    auto r = c.ReadPackets(ranges);
    // The outer result covers the batch as a whole and stays good here. A range the target refuses
    // carries its own error inside.
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 3u);
    ASSERT_TRUE((*r)[0]);
    EXPECT_EQ((*r)[0]->size(), 2048u);
    EXPECT_EQ((*r)[0]->back(), fakegdb::Target::PatternByte(kRam + 2047));
    ASSERT_FALSE((*r)[1]);
    EXPECT_EQ((*r)[1].error().targetCode, 0x14);
    ASSERT_TRUE((*r)[2]);
    EXPECT_EQ((*r)[2]->front(), fakegdb::Target::PatternByte(kRam + 0x2ff0));
    EXPECT_EQ(c.stats().roundTrips, 1u);
    EXPECT_EQ(c.stats().memoryPackets, 3u);
    // The link is still in step afterwards.
    std::vector<uint8_t> buf(4);
    EXPECT_EQ(*c.Read(kRam + 4, buf), 4u);
    EXPECT_EQ(buf[0], fakegdb::Target::PatternByte(kRam + 4));

    // 2049 is one byte over the chunk of 2048. One such range makes the whole call fail, although
    // the first range is valid.
    const velto::ByteRange tooBig[] = {{kRam, 4}, {kRam, 2049}};
    EXPECT_EQ(c.ReadPackets(tooBig).error().code, Errc::kInvalidArgument);
}

TEST_F(ClientTest, ShortReadStopsAtTheFirstUnreadableByte) {
    Client c = Connect();
    // RAM ends at kRam + 0x3000; an unmapped hole lies at 0x100..0x1ff.
    server.target().MapPattern(0x100000, 0x100);
    struct Case {
        uint32_t address;
        std::size_t size;
        std::size_t expected;
    };
    // In the second case the first packet brings 2048 bytes. The second asks for 2048 more where
    // only 5 are readable and is refused, so the client has to narrow it down: 2048 + 5 = 2053.
    const Case cases[] = {
        {kRam + 0x3000 - 100, 1000, 100},        // runs off the end, mid-packet
        {kRam + 0x3000 - 2048 - 5, 4096, 2053},  // second packet fails
        {kRam + 0x3000, 16, 0},                  // nothing readable
        {0x100000 + 0xff, 2, 1},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.address);
        // The filler shows which bytes were written: those past the returned count must still be
        // 0xEE.
        std::vector<uint8_t> buf(cs.size, 0xEE);
        auto n = c.Read(cs.address, buf);
        // A short read is a success with a smaller count. Even the case with nothing readable
        // returns 0, not an error.
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(*n, cs.expected);
        for (std::size_t i = 0; i < cs.size; ++i) {
            uint8_t want = i < cs.expected ? fakegdb::Target::PatternByte(cs.address + uint32_t(i))
                                           : 0xEE;  // never invented
            ASSERT_EQ(buf[i], want) << i;
        }
    }
}

TEST_F(ClientTest, ReadStopsAtTheEndOfTheAddressSpace) {
    // The mapping ends at the last 32-bit address. From 0xFFFFFFF8 there are 8 bytes left, and the
    // read must stop there instead of wrapping round to address 0.
    server.target().MapPattern(0xFFFFFFF0, 16);
    Client c = Connect();
    std::vector<uint8_t> buf(64);
    EXPECT_EQ(*c.Read(0xFFFFFFF8, buf), 8u);
}

TEST_F(ClientTest, WriteSplitsAndReportsTargetErrors) {
    Client c = Connect();
    // 3000 bytes are 6000 hex digits, more than one packet of 4096 can hold, so the write takes
    // two M packets.
    std::vector<uint8_t> data(3000, 0x5A);
    auto gen = c.generation();
    ASSERT_TRUE(c.Write(kRam, data));
    // A write changes the generation, so whoever kept data with the old number can tell that it
    // may be stale.
    EXPECT_NE(c.generation(), gen);
    EXPECT_EQ(server.CountPrefix("M"), 2u);
    std::vector<uint8_t> back(3000);
    ASSERT_EQ(*c.Read(kRam, back), 3000u);
    EXPECT_EQ(back, data);
    auto bad = c.Write(0x10, data);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().code, Errc::kTargetError);
    // The number from the target's error reply is kept beside the general code, so a caller can
    // tell one refusal from another.
    EXPECT_EQ(bad.error().targetCode, 0x14);
}

TEST_F(ClientTest, RegistersByGAndP) {
    Client c = Connect();
    auto all = c.ReadAllRegisters();
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 17u);
    // The fake's values follow the position in the list: 0x1000 + 15 for pc and 0x1000 + 16 for
    // xpsr, whose register number is 25. A mix-up of position and number would show here.
    EXPECT_EQ((*all)[15].AsU64(), 0x100fu);
    EXPECT_EQ((*all)[16].regnum, 25u);
    EXPECT_EQ((*all)[16].AsU64(), 0x1010u);
    auto pc = c.ReadRegister("PC");
    ASSERT_TRUE(pc);
    EXPECT_EQ(pc->AsU64(), 0x100fu);
    // A read of one register sends its number in hex, and pc is 15, hence "pf".
    EXPECT_EQ(server.PacketsStartingWith("p").back(), "pf");
    // A name the description lacks is an invalid argument, while an unknown number is put to the
    // target and comes back as the target's error.
    EXPECT_EQ(c.ReadRegister("msp").error().code, Errc::kInvalidArgument);
    EXPECT_EQ(c.ReadRegister(40).error().code, Errc::kTargetError);
}

TEST_F(ClientTest, KeptRegistersServeThisStopOnlyAndOnlyTheirThread) {
    Client c = Connect();
    auto g = c.ReadAllRegistersHex();
    ASSERT_TRUE(g) << g.error().message;
    // Another value than the server's: what is read comes from the kept reply.
    std::string kept = *g;
    kept.replace(kept.size() - 8, 8, "00000001");  // xpsr 0x01000000
    c.KeepRegisters(kept);
    server.ClearPackets();
    auto xpsr = c.ReadRegister("xpsr");
    ASSERT_TRUE(xpsr) << xpsr.error().message;
    EXPECT_EQ(xpsr->AsU64(), 0x01000000u);
    EXPECT_EQ(c.ReadAllRegistersHex().value(), kept);
    EXPECT_EQ(server.PacketsStartingWith("p").size() + server.PacketsStartingWith("g").size(), 0u);
    // A register past the kept reply is asked as before.
    EXPECT_EQ(c.ReadRegister(40).error().code, Errc::kTargetError);

    // Another thread selected, or the target stepped: asked again (this
    // server has no 'p' for xpsr: its own answer comes back).
    ASSERT_TRUE(c.Transact("Hg1"));
    EXPECT_EQ(c.ReadRegister("xpsr").error().code, Errc::kTargetError);
    c.KeepRegisters(kept);
    ASSERT_TRUE(c.Step());
    EXPECT_EQ(c.ReadRegister("xpsr").error().code, Errc::kTargetError);
    // An error reply or malformed hex is never kept.
    for (const char* bad : {"E01", "123"}) {
        c.KeepRegisters(bad);
        EXPECT_EQ(c.ReadRegister("xpsr").error().code, Errc::kTargetError) << bad;
    }
    EXPECT_EQ(server.PacketsStartingWith("p19").size(), 4u);
}

TEST_F(ClientTest, UnavailableRegistersAreEmpty) {
    server.SetHandler([&](const std::string& p) -> fakegdb::Server::Reply {
        // Eight digits make one 32-bit register. The first holds a value, and the x digits of the
        // second mean that the target cannot supply it.
        if (p == "g")
            return fakegdb::Server::Packet("01000000xxxxxxxx");
        return server.Default(p);
    });
    Client c = Connect();
    auto all = c.ReadAllRegisters();
    ASSERT_TRUE(all) << all.error().message;
    ASSERT_EQ(all->size(), 2u);  // the rest is not part of this 'g'
    EXPECT_TRUE((*all)[0].available());
    EXPECT_FALSE((*all)[1].available());
}

TEST_F(ClientTest, RunControlAndHaltBeforeRead) {
    Client c = Connect();
    server.ClearPackets();
    auto gen = c.generation();
    ASSERT_TRUE(c.Continue());
    EXPECT_EQ(c.state(), TargetState::kRunning);
    EXPECT_NE(c.generation(), gen);
    // Running out of time here is not a failure: the result is good but holds no stop, and the
    // target goes on running.
    auto none = c.WaitForStop(Millis(30));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    std::vector<uint8_t> buf(4);
    ASSERT_EQ(*c.Read(kRam, buf), 4u);  // halts first
    EXPECT_EQ(c.state(), TargetState::kHalted);
    ASSERT_TRUE(c.lastStop());
    // 2 is SIGINT, the usual answer to an interrupt. The step further down reports 5, SIGTRAP.
    EXPECT_EQ(c.lastStop()->code, 2);
    EXPECT_EQ(c.lastStop()->thread, 1u);
    // The interrupt is the single byte 0x03, sent without packet framing. It must come between the
    // continue and the read, because memory is read with the target halted.
    EXPECT_EQ(server.Packets(), (std::vector<std::string>{"vCont;c", "\x03", "m20000000,4"}));

    // Unlike Continue, Step waits for the stop itself and returns it, so the state is halted again
    // right away.
    auto step = c.Step();
    ASSERT_TRUE(step) << step.error().message;
    EXPECT_EQ(step->code, 5);
    EXPECT_EQ(c.state(), TargetState::kHalted);
    EXPECT_EQ(server.Packets().back(), "vCont;s");
}

TEST_F(ClientTest, StopRepliesWhileRunning) {
    // The target hits a breakpoint after some console output; the next run exits.
    int runs = 0;
    server.SetHandler([&](const std::string& p) -> fakegdb::Server::Reply {
        // The counter moves only when a continue arrives, because && skips its right side for
        // other packets. The first run gets output and a breakpoint, later runs the exit below.
        if (p == "vCont;c" && runs++ == 0) {
            return {fakegdb::Server::Packet("O" + velto::HexBytes(std::string_view("hi\n"))).wire +
                    fakegdb::Server::Packet("T05thread:p1.2a;swbreak:;0f:04030201;").wire};
        }
        if (p == "vCont;c")
            return fakegdb::Server::Packet("W00");
        return server.Default(p);
    });
    Client c = Connect();
    ASSERT_TRUE(c.Continue());
    // The console packet comes first but is no stop. The wait has to set its text aside for
    // TakeConsoleOutput and go on to the T packet.
    auto stop = c.WaitForStop(kStopWait);
    ASSERT_TRUE(stop);
    ASSERT_TRUE(*stop);
    // In "p1.2a" the part before the dot is the process. Only the thread, 0x2a, is kept.
    EXPECT_EQ((*stop)->thread, 0x2au);
    // swbreak has an empty value, so being present shows as a non-null pointer, not as text.
    ASSERT_NE((*stop)->Find("swbreak"), nullptr);
    EXPECT_EQ(*(*stop)->Find("0f"), "04030201");
    EXPECT_EQ(c.TakeConsoleOutput(), "hi\n");
    EXPECT_EQ(c.state(), TargetState::kHalted);

    ASSERT_TRUE(c.Continue());
    auto exited = c.WaitForStop(kStopWait);
    ASSERT_TRUE(exited);
    ASSERT_TRUE(*exited);
    EXPECT_EQ((*exited)->kind, velto::gdb::StopReply::Kind::kExited);
    EXPECT_EQ(c.state(), TargetState::kExited);
    std::vector<uint8_t> buf(4);
    // With the process gone there is nothing to halt or read, so both calls fail with kExited
    // instead of waiting for a stop.
    EXPECT_EQ(c.Read(kRam, buf).error().code, Errc::kExited);
    EXPECT_EQ(c.Continue().error().code, Errc::kExited);
}

TEST(StopReply, Parsing) {
    using velto::gdb::ParseStopReply;
    EXPECT_EQ(ParseStopReply("S05")->code, 5);
    EXPECT_EQ(ParseStopReply("X09;process:a")->kind, velto::gdb::StopReply::Kind::kTerminated);
    auto t = ParseStopReply("T0bthread:1f;core:0");
    ASSERT_TRUE(t);
    EXPECT_EQ(t->code, 0x0b);
    EXPECT_EQ(t->thread, 0x1fu);
    EXPECT_EQ(*t->Find("core"), "0");
    // The bad forms are no text at all, too few or non-hex digits, text left over after a complete
    // reply, a T field without a colon, and an unknown letter.
    for (const char* bad : {"", "S", "S5", "Szz", "S05x", "T05nocolon;", "Q05", "W01x"}) {
        EXPECT_FALSE(ParseStopReply(bad)) << bad;
    }
}

// A slow link (about 2 KB/s here) whose reply takes longer than the reply
// time-out is waited for while its bytes keep coming; a server that stops
// sending halfway is given up the reply time-out after its last byte.
TEST_F(ClientTest, SlowReplyIsWaitedForWhileItsBytesComeAndASilentOneIsNot) {
    ClientOptions o = Fast();
    o.replyTimeout = Millis(300);
    Client c = Connect(o);
    server.SetHandler([this](const std::string& p) {
        auto reply = server.Default(p);
        if (p.starts_with("m")) {
            // 512 bytes are 1024 hex digits, which take about 510 ms at this rate, well over the
            // time-out of 300 ms. Half of that reply takes about 250 ms, and then the silence
            // begins.
            reply.bytesPerSecond = 2000;
            if (p.starts_with("m20000100"))
                reply.wire.resize(reply.wire.size() / 2);  // and then nothing
        }
        return reply;
    });
    auto start = std::chrono::steady_clock::now();
    auto slow = c.ReadPacket(kRam, 512);  // 1 KiB of hex digits: half a second
    ASSERT_TRUE(slow) << slow.error().message;
    EXPECT_EQ(slow->size(), 512u);
    // This makes sure that the reply really took longer than the time-out. Otherwise the test
    // would pass without showing that arriving bytes extend the wait.
    EXPECT_GT(std::chrono::steady_clock::now() - start, o.replyTimeout);

    start = std::chrono::steady_clock::now();
    auto dead = c.ReadPacket(kRam + 0x100, 512);
    ASSERT_FALSE(dead);
    EXPECT_EQ(dead.error().code, Errc::kTimeout);
    EXPECT_NE(dead.error().message.find("within 300 ms"), std::string::npos)
        << dead.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(c.connected());
}

// Failures of the link: each gives an error within its bound, none hangs.
TEST_F(ClientTest, SilentServerTimesOut) {
    Client c = Connect(Short());
    // An empty reply keeps the connection open and sends nothing, so the client has only its
    // time-out to end the wait.
    server.SetHandler([](const std::string&) { return fakegdb::Server::Reply{}; });
    auto start = std::chrono::steady_clock::now();
    auto r = c.Transact("qC");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::kTimeout);
    EXPECT_NE(r.error().message.find("qC"), std::string::npos);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(c.connected());  // a late reply must not pass for the next one's
}

// A server that takes the connection and says nothing (QEMU's stub while
// another client holds it): the error says why that may be.
TEST_F(ClientTest, AServerHeldByAnotherClientIsSaidSo) {
    auto held = velto::gdb::Listener::Listen("127.0.0.1", 0);
    ASSERT_TRUE(held);  // never accepts: the connection waits in its queue
    ClientOptions options = Short();
    options.replyTimeout = Millis(200);
    auto c = Client::Connect("127.0.0.1", held->port(), options);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, Errc::kTimeout);
    EXPECT_NE(c.error().message.find("no acknowledgement"), std::string::npos);
    EXPECT_NE(c.error().message.find("serves one client at a time, and another"),
              std::string::npos)
        << c.error().message;
}

TEST_F(ClientTest, MalformedRepliesAreErrors) {
    // The client connects before the handler is installed, so the handshake still gets proper
    // answers.
    Client c = Connect();
    server.SetHandler([&](const std::string& p) -> fakegdb::Server::Reply {
        if (p[0] == 'm')
            return fakegdb::Server::Packet("zz");
        if (p == "g")
            return fakegdb::Server::Packet("abc");
        if (p == "?")
            return fakegdb::Server::Packet("Q");
        return server.Default(p);
    });
    std::vector<uint8_t> buf(4);
    // All three requests use one connection and each reports kMalformed, not kClosed. A
    // well-framed reply with bad contents fails its request but leaves the link usable.
    EXPECT_EQ(c.Read(kRam, buf).error().code, Errc::kMalformed);
    EXPECT_EQ(c.ReadAllRegistersHex().error().code, Errc::kMalformed);
    EXPECT_EQ(c.QueryHaltReason().error().code, Errc::kMalformed);
    // Too many bytes for the request is malformed too.
    server.SetHandler([&](const std::string& p) -> fakegdb::Server::Reply {
        if (p[0] == 'm')
            return fakegdb::Server::Packet("0102030405");
        return server.Default(p);
    });
    EXPECT_EQ(c.Read(kRam, buf).error().code, Errc::kMalformed);
}

TEST_F(ClientTest, ServerClosingGivesClosed) {
    Client c = Connect();
    // The second member makes the server close the connection instead of answering.
    server.SetHandler([](const std::string&) { return fakegdb::Server::Reply{"", true}; });
    std::vector<uint8_t> buf(4);
    auto r = c.Read(kRam, buf);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, Errc::kClosed);
    EXPECT_EQ(c.Read(kRam, buf).error().code, Errc::kClosed);
}

TEST_F(ClientTest, TargetThatDoesNotStopTimesOut) {
    Client c = Connect(Short());
    // The continue must go out while the server still answers normally. Silencing it afterwards
    // leaves the client with a running target that never reports a stop.
    ASSERT_TRUE(c.Continue());
    server.SetHandler([](const std::string&) { return fakegdb::Server::Reply{}; });
    std::vector<uint8_t> buf(4);
    // The read has to halt the target first, and it is that wait for a stop which runs out.
    EXPECT_EQ(c.Read(kRam, buf).error().code, Errc::kTimeout);
}

TEST(ClientConnect, RefusedAndBadEndpoints) {
    fakegdb::RefusingPort refusing;
    auto c = Client::Connect("127.0.0.1", refusing.port(), Fast());
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().code, Errc::kConnect);
}

TEST(Endpoint, ParsesTheFormsGdbUsersWrite) {
    using velto::gdb::EndpointForms;
    struct Case {
        const char* text;
        EndpointForms forms;
        const char* host;  // nullptr: an error
        uint16_t port;
    };
    // A listening side accepts more: a port on its own, and port 0. The same texts with the
    // default forms are errors in the cases below.
    const EndpointForms listen{.bareHost = true, .anyPort = true};
    // A missing host means 127.0.0.1. An IPv6 address needs brackets, since in "::1:3333" the port
    // cannot be told from the address. 65535 is the highest port, and 65536 fails even with the
    // wider forms.
    const Case cases[] = {
        {"127.0.0.1:3333", {}, "127.0.0.1", 3333},
        {"localhost:1", {}, "localhost", 1},
        {"[::1]:65535", {}, "::1", 65535},
        {":3333", {}, "127.0.0.1", 3333},
        {"3333", listen, "127.0.0.1", 3333},
        {":0", listen, "127.0.0.1", 0},
        {"0.0.0.0:0", listen, "0.0.0.0", 0},
        {"127.0.0.1", {}, nullptr, 0},
        {"3333", {}, nullptr, 0},
        {":0", {}, nullptr, 0},
        {"host:", {}, nullptr, 0},
        {"host:65536", listen, nullptr, 0},
        {"host:12ab", {}, nullptr, 0},
        {"host:-1", {}, nullptr, 0},
        {"::1:3333", {}, nullptr, 0},
        {"[]:3333", {}, nullptr, 0},
    };
    for (const Case& c : cases) {
        auto endpoint = velto::gdb::ParseEndpoint(c.text, c.forms);
        if (c.host == nullptr) {
            ASSERT_FALSE(endpoint) << c.text;
            // The message has to quote the text as the user typed it, so that they can see which
            // argument was wrong.
            EXPECT_NE(endpoint.error().message.find(std::string("'") + c.text + "'"),
                      std::string::npos)
                << endpoint.error().message;
        } else {
            ASSERT_TRUE(endpoint) << c.text << ": " << endpoint.error().message;
            EXPECT_EQ(endpoint->host, c.host) << c.text;
            EXPECT_EQ(endpoint->port, c.port) << c.text;
        }
    }
}

}  // namespace

// What the server sends instead of the awaited acknowledgement or reply is
// not progress: broken packets end the wait after a few in a row, console
// output and noise at the reply time-out, long before the bound of a reply.
TEST_F(ClientTest, AFloodInPlaceOfTheReplyEndsTheWaitEarly) {
    const std::string console = fakegdb::Server::Packet("O41").wire;
    struct Case {
        const char* name;
        std::string wire;
        bool withholdAck;
        Errc code;
    } cases[] = {
        {"broken packets", "$O41#00", false, Errc::kMalformed},
        {"broken packets before the ack", "$O41#00", true, Errc::kMalformed},
        {"console output", console, false, Errc::kTimeout},
        {"console output and noise", console + "xx%Stop:T05#00", false, Errc::kTimeout},
    };
    for (const Case& k : cases) {
        ClientOptions o = Fast();
        o.replyTimeout = Millis(1000);
        o.replyBound = Millis(30000);
        Client c = Connect(o);
        server.WithholdAcks(k.withholdAck);
        server.SetHandler([&](const std::string& p) -> fakegdb::Server::Reply {
            if (p == "qC")
                return {k.wire, false, Millis(20000)};
            return server.Default(p);
        });
        const auto start = std::chrono::steady_clock::now();
        auto r = c.Transact("qC");
        const auto took = std::chrono::steady_clock::now() - start;
        server.WithholdAcks(false);
        server.SetHandler([&](const std::string& p) { return server.Default(p); });
        ASSERT_FALSE(r) << k.name;
        EXPECT_EQ(r.error().code, k.code) << k.name << ": " << r.error().message;
        EXPECT_LT(took, std::chrono::seconds(10)) << k.name;  // not the bound of 30 s
        EXPECT_FALSE(c.connected());
    }
}
