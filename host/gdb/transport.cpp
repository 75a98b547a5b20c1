// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/transport.h"

#include <algorithm>
#include <utility>

namespace velto::gdb {
namespace {

// Carries packets over a Stream with the remote protocol's acknowledgements. Incoming bytes go
// through decoder_, and NextEvent hands out one event at a time; AwaitAck, Receive and Serve build
// on it, while outgoing bytes pass through SendRaw. The side that asks calls Send, AwaitAck and
// Receive in that order, and the side that answers calls Serve, then Send. An acknowledgement held
// back in ackDue_ leaves ahead of the next bytes sent.
Millis Left(Deadline deadline) {
    auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
    return std::max(left, Millis(0));
}

}  // namespace

void Transport::DropPartial() {
    decoder_.Reset();
}

void Transport::Close() {
    // SendRaw calls Close when it fails, but it clears ackDue_ before sending, so the nested call
    // does not come back here.
    if (ackDue_ && stream_.valid())
        (void)SendRaw({}, Clock::now());  // the peer is owed it; no wait
    ackDue_ = false;
    stream_.Close();
    decoder_.Reset();
    early_.clear();
}

Result<WireEvent> Transport::NextEvent(Deadline deadline) {
    uint8_t buf[4096];
    // About to wait for input: the peer may itself be waiting for this acknowledgement, so it is
    // not held back further. While decoded events remain, it can still join a reply.
    if (ackDue_ && !decoder_.HasEvent()) {
        if (auto st = SendRaw({}, deadline); !st)
            return st.error();
    }
    while (!decoder_.HasEvent()) {
        if (!stream_.valid()) {
            return MakeError(Errc::kClosed, "the connection is closed");
        }
        // Past the deadline, what has arrived already is still taken, but
        // the wait does not begin again.
        const bool late = Clock::now() >= deadline;
        // The peer's answer to what was just sent cannot be there yet.
        auto n = stream_.ReceiveSome(buf, Left(deadline), answerDue_);
        answerDue_ = false;
        if (!n) {
            // A timeout leaves the connection and a half-received packet in place, so a later call
            // can go on from there; other errors end the connection.
            if (n.error().code != Errc::kTimeout) {
                Close();
            }
            return n.error();
        }
        bytesReceived_ += *n;
        const uint64_t packetBytes = decoder_.packetBytes();
        decoder_.Feed(std::span<const uint8_t>(buf, *n));
        if (decoder_.packetBytes() != packetBytes && decoder_.PacketArriving())
            heardAt_ = Clock::now();
        if (late && !decoder_.HasEvent()) {
            return MakeError(Errc::kTimeout, "timed out");
        }
    }
    return *decoder_.Next();
}

Status Transport::SendRaw(std::string_view bytes, Deadline deadline) {
    if (!stream_.valid()) {
        return MakeError(Errc::kClosed, "the connection is closed");
    }
    // Declared outside the block because bytes may point into it until SendAll returns.
    std::string withAck;
    if (ackDue_) {
        ackDue_ = false;
        withAck = "+";
        // The held acknowledgement comes first, in the order the packets arrived: when bytes is
        // itself "+", "++" goes out and answers both.
        withAck += bytes;
        bytes = withAck;
    }
    if (bytes.empty())
        return {};
    // Even when the deadline has passed, the send is given 1 ms.
    auto st = stream_.SendAll(bytes, std::max(Left(deadline), Millis(1)));
    if (!st) {
        // After a failed send, part of a packet may already be out; anything sent next would run
        // into it, so the connection is given up.
        Close();
        return st;
    }
    bytesSent_ += bytes.size();
    answerDue_ = true;
    return {};
}

Status Transport::Send(std::string_view payload, Deadline deadline) {
    // The encoded frame is kept until the next Send, so Resend repeats it byte for byte.
    last_ = EncodePacket(payload);
    resends_ = 0;
    ++framesSent_;
    return SendRaw(last_, deadline);
}

// Joins the frames into one write and leaves last_ alone. A rejected frame cannot be repeated from
// there, so AwaitAck must be called with resendOnNak false for these.
Status Transport::SendPipelined(std::span<const std::string> payloads, Deadline deadline) {
    std::string wire;
    for (const std::string& payload : payloads)
        wire += EncodePacket(payload);
    framesSent_ += payloads.size();
    return SendRaw(wire, deadline);
}

Status Transport::Resend(Deadline deadline) {
    ++framesSent_;
    return SendRaw(last_, deadline);
}

Status Transport::AwaitAck(Deadline deadline, bool resendOnNak) {
    if (noAck_)
        return {};
    int naks = 0;
    for (;;) {
        auto ev = NextEvent(deadline);
        if (!ev) {
            return ev.error();
        }
        switch (ev->kind) {
            case WireEvent::Kind::kAck:
                return {};
            case WireEvent::Kind::kNak:
                if (!resendOnNak) {
                    return MakeError(Errc::kMalformed, "the peer rejected a pipelined packet");
                }
                // Counted per call: with maxResends_ at 3, three rejections are answered by a
                // resend and the fourth is an error.
                if (++naks > maxResends_) {
                    return MakeError(Errc::kMalformed, "the peer rejected a packet " +
                                                           std::to_string(naks) + " times");
                }
                if (auto st = Resend(deadline); !st) {
                    return st;
                }
                break;
            case WireEvent::Kind::kPacket:
                // A reply without an acknowledgement first: it implies one.
                broken_ = 0;
                if (auto st = SendRaw("+", deadline); !st) {
                    return st;
                }
                // Already acknowledged, so it is queued for Receive, which empties this queue
                // before it reads further and so keeps the order of arrival.
                early_.push_back(std::move(ev->payload));
                return {};
            case WireEvent::Kind::kBadChecksum:
            case WireEvent::Kind::kMalformed:
                if (auto st = RejectBroken(*ev, deadline); !st)
                    return st;
                break;
            default:
                // Notifications, stray bytes: skipped, but a peer that keeps
                // sending them does not keep the wait going.
                if (Clock::now() >= deadline) {
                    return MakeError(Errc::kTimeout, "timed out");
                }
                break;
        }
    }
}

Result<std::string> Transport::Receive(Deadline deadline) {
    if (!early_.empty()) {
        std::string payload = std::move(early_.front());
        early_.pop_front();
        return payload;
    }
    for (;;) {
        auto ev = NextEvent(deadline);
        if (!ev) {
            return ev.error();
        }
        switch (ev->kind) {
            case WireEvent::Kind::kBadChecksum:
            case WireEvent::Kind::kMalformed:
                if (auto st = RejectBroken(*ev, deadline); !st)
                    return st.error();
                break;
            case WireEvent::Kind::kPacket:
                broken_ = 0;
                if (noAck_)
                    return std::move(ev->payload);
                if (auto st = SendRaw("+", deadline); !st) {
                    return st.error();
                }
                return std::move(ev->payload);
            // Covers stray acknowledgements too. The clock is checked here because NextEvent hands
            // out events already decoded without looking at the deadline.
            default:
                if (Clock::now() >= deadline) {
                    return MakeError(Errc::kTimeout, "timed out");
                }
                break;
        }
    }
}

Status Transport::RejectBroken(const WireEvent& event, Deadline deadline) {
    // Without acknowledgements there is no way to ask for the packet again, so the first broken
    // one is an error.
    if (noAck_) {
        return MakeError(Errc::kMalformed, "the peer sent a broken packet (" + event.payload + ")");
    }
    // Counted across waits: a peer that sends nothing but broken packets
    // is given up however the caller cuts its waits.
    if (++broken_ > maxResends_) {
        // Reset on giving up, so that the next wait starts with a full allowance; otherwise only
        // an intact packet in AwaitAck or Receive clears the count.
        const int broken = std::exchange(broken_, 0);
        return MakeError(Errc::kMalformed, "the peer sent " + std::to_string(broken) +
                                               " broken packets in a row (" + event.payload + ")");
    }
    return SendRaw("-", deadline);
}

// Unlike Receive, this returns every kind of event to the caller, after sending whatever
// acknowledgement or resend it calls for.
Result<WireEvent> Transport::Serve(Deadline deadline) {
    auto ev = NextEvent(deadline);
    if (!ev || noAck_) {
        return ev;
    }
    switch (ev->kind) {
        case WireEvent::Kind::kPacket:
            // Only one acknowledgement can be held. If a second packet comes before it has left,
            // SendRaw("+") sends both at once.
            if (combineAcks_ && !ackDue_) {
                ackDue_ = true;
            } else if (auto st = SendRaw("+", deadline); !st) {
                return st.error();
            }
            break;
        case WireEvent::Kind::kBadChecksum:
            if (auto st = SendRaw("-", deadline); !st) {
                return st.error();
            }
            break;
        case WireEvent::Kind::kMalformed:
            // Received whole but unusable (too long, bad run-length): asking
            // again would bring the same bytes, so the caller answers it.
            if (auto st = SendRaw("+", deadline); !st) {
                return st.error();
            }
            break;
        case WireEvent::Kind::kNak:
            // Resent a few times in a row at most: past that, a peer that
            // keeps rejecting gets nothing more for it.
            if (!last_.empty() && resends_ < maxResends_) {
                ++resends_;
                if (auto st = Resend(deadline); !st) {
                    return st.error();
                }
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
