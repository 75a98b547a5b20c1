// The server side of a connection: acknowledgements both ways, resends on
// '-', and bounded waits.
#include <gtest/gtest.h>

#include <string>

#include "host/gdb/connection.h"

namespace {

using velto::Errc;
using velto::gdb::Millis;
using velto::gdb::PacketConnection;
using velto::gdb::Socket;
using Kind = velto::gdb::WireEvent::Kind;

// Connects two real loopback sockets in one thread: a raw peer that sends and reads plain bytes,
// and the server-side connection under test. The tests write wire bytes from the peer, take the
// resulting events from the server and then check which acknowledgements or resends reached the
// peer. Waits carry a time limit, so a missing byte fails a test instead of hanging it.
struct Pair {
    Pair() {
        auto l = velto::gdb::Listener::Listen("127.0.0.1", 0);
        // The kernel completes the connection from the listen queue, so this can finish before
        // Accept is called.
        auto c = Socket::Connect("127.0.0.1", l->port(), Millis(2000));
        peer = std::move(*c);
        auto s = l->Accept(Millis(2000));
        server.emplace(std::move(*s));
    }
    // What the peer received, waiting for exactly n bytes.
    std::string PeerReads(std::size_t n) {
        std::string got;
        uint8_t buf[256];
        while (got.size() < n) {
            auto r = peer.ReceiveSome(buf, Millis(2000));
            // A timeout or a close ends the wait with what has arrived, and the caller's
            // comparison then shows the shortfall.
            if (!r)
                break;
            got.append(reinterpret_cast<char*>(buf), *r);
        }
        return got;
    }
    Socket peer;
    std::optional<PacketConnection> server;
};

TEST(PacketConnection, AcknowledgesRejectsAndResends) {
    Pair p;
    // Three events in one send: the sum of "qC" is 0xb4, so the first packet is good and the one
    // with 00 is not. The interrupt byte gets no acknowledgement, hence just "+-" below.
    ASSERT_TRUE(p.peer.SendAll("$qC#b4$qC#00\x03", Millis(1000)));
    auto e1 = p.server->Next(Millis(2000));
    ASSERT_TRUE(e1);
    EXPECT_EQ(e1->kind, Kind::kPacket);
    EXPECT_EQ(e1->payload, "qC");
    auto e2 = p.server->Next(Millis(2000));
    ASSERT_TRUE(e2);
    EXPECT_EQ(e2->kind, Kind::kBadChecksum);
    auto e3 = p.server->Next(Millis(2000));
    ASSERT_TRUE(e3);
    EXPECT_EQ(e3->kind, Kind::kInterrupt);
    EXPECT_EQ(p.PeerReads(2), "+-");

    // A reply the peer rejects is sent again, up to the limit.
    p.server->SetMaxResends(1);
    ASSERT_TRUE(p.server->Send("OK"));
    EXPECT_EQ(p.PeerReads(6), "$OK#9a");
    ASSERT_TRUE(p.peer.SendAll("-", Millis(1000)));
    auto nak = p.server->Next(Millis(2000));
    ASSERT_TRUE(nak);
    EXPECT_EQ(nak->kind, Kind::kNak);
    EXPECT_EQ(p.PeerReads(6), "$OK#9a");
    ASSERT_TRUE(p.peer.SendAll("-", Millis(1000)));
    // The single allowed resend is used up, so the second '-' comes back as an error.
    auto limit = p.server->Next(Millis(2000));
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error().code, Errc::kMalformed);
}

TEST(PacketConnection, TimesOutAndSeesTheCloseOfThePeer) {
    Pair p;
    auto quiet = p.server->Next(Millis(30));
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().code, Errc::kTimeout);
    // A timeout is not fatal: the connection stays usable, unlike after the close below.
    EXPECT_TRUE(p.server->valid());
    ASSERT_TRUE(p.peer.SendAll("$qC#b", Millis(1000)));  // half a packet, then gone
    p.peer.Close();
    auto gone = p.server->Next(Millis(2000));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().code, Errc::kClosed);
    EXPECT_FALSE(p.server->valid());
}

}  // namespace
