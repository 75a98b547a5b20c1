// One end of a GDB remote connection as a stream of packets, for servers and
// proxies: incoming packets are acknowledged ('+') or rejected ('-') as they
// are decoded, a '-' from the peer resends the last packet sent, and every
// wait has a bound.
#pragma once

#include <string>
#include <string_view>

#include "host/gdb/codec.h"
#include "host/gdb/socket.h"
#include "host/result.h"

namespace velto::gdb {

class PacketConnection {
  public:
    explicit PacketConnection(Socket socket, std::size_t maxPayload = 1u << 20)
        : socket_(std::move(socket)), decoder_(maxPayload) {}

    // The next event within timeout: kPacket (already acknowledged),
    // kInterrupt, kAck, kNotification, or kBadChecksum/kMalformed (already
    // answered with '-'). A kNak resends the last packet (up to
    // maxResends times in a row, then kMalformed) and is returned too.
    // kTimeout when nothing came; kClosed when the peer went away.
    Result<WireEvent> Next(Millis timeout);

    // Frames and sends a packet; does not wait for the acknowledgement.
    Status Send(std::string_view payload);
    Status SendRaw(std::string_view bytes);

    // After QStartNoAckMode both sides stop acknowledging.
    void SetAcknowledging(bool on) { acking_ = on; }
    void SetMaxResends(int n) { maxResends_ = n; }

    // For poll() over several connections: data may also wait in the
    // decoder already, see HasBuffered().
    int fd() const { return socket_.fd(); }
    bool HasBuffered() const { return decoder_.HasEvent(); }
    bool valid() const { return socket_.valid(); }
    void Close() { socket_.Close(); }

  private:
    Socket socket_;
    StreamDecoder decoder_;
    std::string last_;
    bool acking_ = true;
    int maxResends_ = 3;
    int resends_ = 0;
    Millis sendTimeout_{2000};
};

}  // namespace velto::gdb
