// One end of a GDB remote connection as a stream of packets: framing,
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
#include "host/gdb/socket.h"
#include "host/result.h"

namespace velto::gdb {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline Deadline After(Millis timeout) {
    return Clock::now() + timeout;
}

class Transport {
  public:
    explicit Transport(Socket socket, std::size_t maxPayload = 1u << 20, int maxResends = 3)
        : socket_(std::move(socket)), decoder_(maxPayload), maxResends_(maxResends) {}

    // The next decoded event, waiting until deadline: kTimeout when none
    // came by then (bytes that have arrived already are still taken at the
    // deadline), kClosed or kIo when the stream broke.
    Result<WireEvent> NextEvent(Deadline deadline);

    // Sends bytes as they are.
    Status SendRaw(std::string_view bytes, Deadline deadline);
    // Frames and sends a packet, kept as the last frame for Resend.
    Status Send(std::string_view payload, Deadline deadline);
    // Sends the last frame again.
    Status Resend(Deadline deadline);

    // Client role. Waits for the acknowledgement of the last frame,
    // resending it on '-' up to maxResends times (resendOnNak false: a '-'
    // fails at once, for frames sent back to back). A packet that comes
    // before the acknowledgement implies it; it is acknowledged and kept
    // for Receive.
    Status AwaitAck(Deadline deadline, bool resendOnNak = true);
    // The next packet, acknowledged. A broken packet is answered '-' (at
    // most maxResends in a row, then kMalformed); notifications, stray
    // acknowledgements and interrupt bytes are skipped.
    Result<std::string> Receive(Deadline deadline);

    // Server role: the next event with the protocol's part done. Packets
    // are acknowledged; one with a bad checksum is answered '-'; one that
    // cannot be decoded (too long, bad run-length) is acknowledged and left
    // to the caller to answer with an error; a '-' resends the last frame,
    // at most maxResends times in a row (further ones are only returned).
    Result<WireEvent> Serve(Deadline deadline);

    // Data that waits decoded already (poll() on fd() does not see it).
    bool HasBuffered() const { return decoder_.HasEvent() || !early_.empty(); }
    // True while half a packet has been seen.
    bool InPacket() const { return decoder_.InPacket(); }
    int fd() const { return socket_.fd(); }
    bool valid() const { return socket_.valid(); }
    bool PeerClosed() const { return socket_.PeerClosed(); }
    void ShutdownSend() { socket_.ShutdownSend(); }
    // Forgets half a packet (one that stayed incomplete too long).
    void DropPartial();
    // Closes the connection and forgets what was buffered.
    void Close();

    uint64_t bytesSent() const { return bytesSent_; }
    uint64_t bytesReceived() const { return bytesReceived_; }
    uint64_t framesSent() const { return framesSent_; }

  private:
    Socket socket_;
    StreamDecoder decoder_;
    std::deque<std::string> early_;  // packets that came before their ack
    std::string last_;               // the last frame sent
    int maxResends_;
    int resends_ = 0;
    uint64_t bytesSent_ = 0;
    uint64_t bytesReceived_ = 0;
    uint64_t framesSent_ = 0;
};

}  // namespace velto::gdb
