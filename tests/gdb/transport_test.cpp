// SPDX-License-Identifier: Apache-2.0
// The packet transport: the server role's acknowledgements and resends on
// '-', and waits that end at their deadline whatever keeps arriving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "host/gdb/transport.h"

namespace {

using velto::Errc;
using velto::gdb::After;
using velto::gdb::Clock;
using velto::gdb::Millis;
using velto::gdb::Socket;
using velto::gdb::Transport;
using Kind = velto::gdb::WireEvent::Kind;

struct Pair {
    explicit Pair(int maxResends = 3) {
        auto l = velto::gdb::Listener::Listen("127.0.0.1", 0);
        auto c = Socket::Connect("127.0.0.1", l->port(), Millis(2000));
        peer = std::move(*c);
        auto s = l->Accept(Millis(2000));
        server.emplace(std::move(*s), 1u << 20, maxResends);
    }
    // What the peer received, waiting for exactly n bytes.
    std::string PeerReads(std::size_t n) {
        std::string got;
        uint8_t buf[256];
        while (got.size() < n) {
            auto r = peer.ReceiveSome(buf, Millis(2000));
            if (!r)
                break;
            got.append(reinterpret_cast<char*>(buf), *r);
        }
        return got;
    }
    Socket peer;
    std::optional<Transport> server;
};

TEST(Transport, ServerAcknowledgesRejectsAndResends) {
    Pair p(1);
    ASSERT_TRUE(p.peer.SendAll("$qC#b4$qC#00\x03", Millis(1000)));
    auto e1 = p.server->Serve(After(Millis(2000)));
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->kind, Kind::kPacket);
    EXPECT_EQ(e1->payload, "qC");
    auto e2 = p.server->Serve(After(Millis(2000)));
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->kind, Kind::kBadChecksum);
    auto e3 = p.server->Serve(After(Millis(2000)));
    ASSERT_TRUE(e3);
    EXPECT_EQ(e3->kind, Kind::kInterrupt);
    EXPECT_EQ(p.PeerReads(2), "+-");

    // A reply the peer rejects is sent again, up to the limit.
    ASSERT_TRUE(p.server->Send("OK", After(Millis(1000))));
    EXPECT_EQ(p.PeerReads(6), "$OK#9a");
    ASSERT_TRUE(p.peer.SendAll("-", Millis(1000)));
    auto nak = p.server->Serve(After(Millis(2000)));
    ASSERT_TRUE(nak);
    EXPECT_EQ(nak->kind, Kind::kNak);
    EXPECT_EQ(p.PeerReads(6), "$OK#9a");
    // Past the limit a '-' is only reported: nothing is sent for it.
    ASSERT_TRUE(p.peer.SendAll("-", Millis(1000)));
    auto limit = p.server->Serve(After(Millis(2000)));
    ASSERT_TRUE(limit);
    EXPECT_EQ(limit->kind, Kind::kNak);
    ASSERT_TRUE(p.server->Send("OK", After(Millis(1000))));
    EXPECT_EQ(p.PeerReads(6), "$OK#9a");
}

// After QStartNoAckMode neither role sends or awaits '+': what the peer
// reads is the reply alone, and a client's wait for an acknowledgement
// ends at once.
TEST(Transport, WithoutAcknowledgementsOnlyPacketsCross) {
    Pair p;
    p.server->SetNoAck(true);
    ASSERT_TRUE(p.peer.SendAll("$qC#b4", Millis(1000)));
    auto e = p.server->Serve(After(Millis(2000)));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::kPacket);
    ASSERT_TRUE(p.server->Send("QC1", After(Millis(1000))));
    EXPECT_EQ(p.PeerReads(7), "$QC1#c5");
    // The client role: no wait for '+', the reply taken without one.
    ASSERT_TRUE(p.server->AwaitAck(After(Millis(2000)), true));
    ASSERT_TRUE(p.peer.SendAll("$OK#9a", Millis(1000)));
    auto reply = p.server->Receive(After(Millis(2000)));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, "OK");
    // A broken reply cannot be asked for again.
    ASSERT_TRUE(p.peer.SendAll("$OK#00", Millis(1000)));
    auto broken = p.server->Receive(After(Millis(2000)));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().code, Errc::kMalformed);
    // Nothing but the reply ever went to the peer.
    ASSERT_TRUE(p.server->Send("E01", After(Millis(1000))));
    EXPECT_EQ(p.PeerReads(7), "$E01#a6");
}

TEST(Transport, TimesOutAndSeesTheCloseOfThePeer) {
    Pair p;
    auto quiet = p.server->Serve(After(Millis(30)));
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().code, Errc::kTimeout);
    EXPECT_TRUE(p.server->valid());
    ASSERT_TRUE(p.peer.SendAll("$qC#b", Millis(1000)));  // half a packet, then gone
    p.peer.Close();
    auto gone = p.server->Serve(After(Millis(2000)));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, Errc::kClosed);
    EXPECT_FALSE(p.server->valid());
}

// A peer that keeps sending stray bytes and notifications does not keep a
// wait for a packet going past its deadline.
TEST(Transport, AFloodDoesNotExtendTheDeadline) {
    Pair p;
    std::atomic<bool> stop{false};
    const std::string noise = "xx" + velto::gdb::EncodeNotification("Stop:T05");
    std::thread flood([&] {
        while (!stop) {
            (void)p.peer.SendAll(noise, Millis(100));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto start = Clock::now();
    auto got = p.server->Receive(After(Millis(300)));
    const auto took = Clock::now() - start;
    stop = true;
    flood.join();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code, Errc::kTimeout);
    EXPECT_LT(took, std::chrono::seconds(5));  // not endless
}

// The in-process pair (a dump's server, the --stdio link) bounds its waits
// as a TCP connection does.
TEST(Transport, ALocalPairWaitsNoLongerThanItsDeadline) {
    auto pair = Socket::Pair();
    ASSERT_TRUE(pair) << pair.error().message;
    Transport server(std::move(pair->second));
    const auto start = Clock::now();
    auto quiet = server.Serve(After(Millis(50)));
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().code, Errc::kTimeout);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));  // not endless
    ASSERT_TRUE(pair->first.SendAll("$qC#b4", Millis(1000)));
    auto packet = server.Serve(After(Millis(2000)));
    ASSERT_TRUE(packet);
    EXPECT_EQ(packet->payload, "qC");
}

}  // namespace
