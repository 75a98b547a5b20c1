// SPDX-License-Identifier: Apache-2.0
// One end of a GDB remote connection as packets over a byte stream
// (stream.h: a socket, or standard input and output): framing,
// checksums, escapes and the bound on a packet's size (codec.h), and the
// acknowledgements of both roles:
//   - a client sends a request, waits for its '+' (resending it on '-') and
//     then for the reply, which it acknowledges (answering a broken one '-');
//   - a server or proxy acknowledges every packet it receives (answering a
//     broken one '-'), and resends its last reply when the peer sends '-'.
// Every wait ends at a deadline fixed by the caller when the wait starts:
// bytes that keep arriving (noise, notifications, broken packets) never
// extend it. Not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "host/gdb/codec.h"
#include "host/gdb/server_link.h"
#include "host/gdb/stream.h"
#include "host/result.h"

namespace velto::gdb {

class Transport final : public ServerLink {
  public:
    explicit Transport(Stream stream, std::size_t maxPayload = 1u << 20, int maxResends = 3)
        : stream_(std::move(stream)), decoder_(maxPayload), maxResends_(maxResends) {}
    ~Transport() override { Close(); }
    Transport(Transport&&) = default;
    Transport& operator=(Transport&&) = default;

    // The next decoded event, waiting until deadline: kTimeout when none
    // came by then (bytes that have arrived already are still taken at the
    // deadline), kClosed or kIo when the stream broke.
    Result<WireEvent> NextEvent(Deadline deadline);

    // Sends bytes as they are (after an acknowledgement that is due).
    Status SendRaw(std::string_view bytes, Deadline deadline);
    // Frames and sends a packet, kept as the last frame for Resend.
    Status Send(std::string_view payload, Deadline deadline) override;
    // Frames the packets and sends them in one write.
    Status SendPipelined(std::span<const std::string> payloads, Deadline deadline) override;
    Status SendAck(Deadline deadline) override {
        return noAck_ ? Status{} : SendRaw("+", deadline);
    }
    Status SendInterrupt(Deadline deadline) override {
        return SendRaw(std::string_view(&kInterruptByte, 1), deadline);
    }
    // Sends the last frame again.
    Status Resend(Deadline deadline);

    // Client role. Waits for the acknowledgement of the last frame,
    // resending it on '-' up to maxResends times (resendOnNak false: a '-'
    // fails at once, for frames sent back to back). A packet that comes
    // before the acknowledgement implies it; it is acknowledged and kept
    // for Receive. Broken packets are answered as Receive answers them:
    // a server that sends nothing else is given up after a few.
    Status AwaitAck(Deadline deadline, bool resendOnNak = true) override;
    // The next packet, acknowledged. A broken packet is answered '-' (at
    // most maxResends in a row, then kMalformed); notifications, stray
    // acknowledgements and interrupt bytes are skipped.
    Result<std::string> Receive(Deadline deadline) override;

    // Server role: the next event with the protocol's part done. Packets
    // are acknowledged; one with a bad checksum is answered '-'; one that
    // cannot be decoded (too long, bad run-length) is acknowledged and left
    // to the caller to answer with an error; a '-' resends the last frame,
    // at most maxResends times in a row (further ones are only returned).
    Result<WireEvent> Serve(Deadline deadline);
    // Server role: the acknowledgement of a packet goes out with the reply
    // to it (one write for both), or before the next wait for input when
    // no reply came. For a server whose replies never wait on anything
    // slow: a peer that waits for the acknowledgement waits for the reply.
    void CombineAcks(bool on) { combineAcks_ = on; }
    // No-acknowledgement mode (QStartNoAckMode), both roles: no '+' or '-'
    // is sent, none is awaited; a broken packet cannot be asked for again
    // and fails (client) or is handed to the caller (server). Over TCP a
    // packet does not break on the way.
    void SetNoAck(bool on) override { noAck_ = on; }
    bool noAck() const { return noAck_; }

    // Data that waits decoded already (poll() on fd() does not see it).
    bool HasBuffered() const override { return decoder_.HasEvent() || !early_.empty(); }
    // True while half a packet has been seen.
    bool InPacket() const { return decoder_.InPacket(); }
    int fd() const override { return stream_.fd(); }
    bool valid() const override { return stream_.valid(); }
    bool PeerClosed() const { return stream_.PeerClosed(); }
    void ShutdownSend() { stream_.ShutdownSend(); }
    // Forgets half a packet (one that stayed incomplete too long).
    void DropPartial();
    // Closes the connection and forgets what was buffered.
    void Close() override;

    std::optional<Arriving> PacketArriving() const override {
        if (auto packet = decoder_.PacketArriving())
            return Arriving{*packet, heardAt_};
        return std::nullopt;
    }
    uint64_t bytesSent() const override { return bytesSent_; }
    uint64_t bytesReceived() const override { return bytesReceived_; }
    uint64_t framesSent() const override { return framesSent_; }

  private:
    // Client role: a broken packet where a reply (or an acknowledgement)
    // was awaited, answered '-'; kMalformed once maxResends have come in a
    // row, or at once without acknowledgements.
    Status RejectBroken(const WireEvent& event, Deadline deadline);

    Stream stream_;
    StreamDecoder decoder_;
    std::deque<std::string> early_;  // packets that came before their ack
    std::string last_;               // the last frame sent
    int maxResends_;
    int resends_ = 0;
    int broken_ = 0;  // broken packets received in a row (client role)
    bool combineAcks_ = false;
    bool noAck_ = false;
    bool ackDue_ = false;     // a packet's '+' waits for its reply
    bool answerDue_ = false;  // sent last: the next read waits first
    Clock::time_point heardAt_{};
    uint64_t bytesSent_ = 0;
    uint64_t bytesReceived_ = 0;
    uint64_t framesSent_ = 0;
};

}  // namespace velto::gdb
