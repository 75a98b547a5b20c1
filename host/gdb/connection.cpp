/*
 * Runs one end of a packet stream over a socket. Received bytes go into the decoder, whose events
 * are taken out one per call, with the protocol's replies sent on the way. Sending keeps the
 * framed packet, so that a later rejection can be answered from it.
 */
#include "host/gdb/connection.h"

#include <chrono>

namespace velto::gdb {

Status PacketConnection::SendRaw(std::string_view bytes) {
    auto st = socket_.SendAll(bytes, sendTimeout_);
    // A timeout leaves the socket open for another try; any other error closes it.
    if (!st && st.error().code != Errc::kTimeout)
        socket_.Close();
    return st;
}

Status PacketConnection::Send(std::string_view payload) {
    last_ = EncodePacket(payload);
    resends_ = 0;
    return SendRaw(last_);
}

Result<WireEvent> PacketConnection::Next(Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[4096];
    bool late = false;
    while (!decoder_.HasEvent()) {
        // At the deadline, data that has arrived already is still taken, once.
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            // The first pass at or past the deadline polls with a zero wait, the second gives up.
            // So a timeout of 0 still collects waiting data.
            if (late)
                return MakeError(Errc::kTimeout, "timed out");
            late = true;
            left = Millis(0);
        }
        auto n = socket_.ReceiveSome(buf, left);
        if (!n) {
            if (n.error().code != Errc::kTimeout)
                socket_.Close();
            return n.error();
        }
        decoder_.Feed(std::span<const uint8_t>(buf, *n));
    }
    WireEvent ev = *decoder_.Next();
    switch (ev.kind) {
        case WireEvent::Kind::kPacket:
            if (acking_) {
                if (auto st = SendRaw("+"); !st)
                    return st.error();
            }
            break;
        case WireEvent::Kind::kBadChecksum:
        case WireEvent::Kind::kMalformed:
            if (acking_) {
                if (auto st = SendRaw("-"); !st)
                    return st.error();
            }
            break;
        case WireEvent::Kind::kNak:
            if (!last_.empty() && acking_) {
                // With maxResends_ at 3, three rejections in a row each resend and the fourth
                // returns the error. Only an acknowledgement or a new Send restarts the count.
                if (++resends_ > maxResends_) {
                    return MakeError(Errc::kMalformed, "the peer rejected a packet " +
                                                           std::to_string(resends_) + " times");
                }
                if (auto st = SendRaw(last_); !st)
                    return st.error();
            }
            break;
        case WireEvent::Kind::kAck:
            resends_ = 0;
            break;
        default:
            break;
    }
    return ev;
}

}  // namespace velto::gdb
