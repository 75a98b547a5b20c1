// SPDX-License-Identifier: Apache-2.0
// TCP sockets for the GDB remote protocol: RAII ownership, connect with a
// time-out, and sends/receives that never wait longer than they are told.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "host/result.h"

namespace velto::gdb {

using Millis = std::chrono::milliseconds;

struct Endpoint {
    std::string host;
    uint16_t port = 0;
};

// What ParseEndpoint accepts besides HOST:PORT with PORT 1 to 65535.
struct EndpointForms {
    bool bareHost = false;  // listening: "PORT" alone, on the loopback interface
    bool anyPort = false;   // listening: port 0 picks a free one
};

// "HOST:PORT", "[v6addr]:PORT", or ":PORT" for 127.0.0.1 (as gdb writes
// it). The error names the text and what is wrong with it.
Result<Endpoint> ParseEndpoint(std::string_view text, EndpointForms forms = {});

class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() { Close(); }
    Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Resolves host and connects, giving up after timeout. TCP_NODELAY is
    // set: the protocol is many small request/reply exchanges. The error
    // says what failed; the caller names the host and port.
    static Result<Socket> Connect(std::string_view host, uint16_t port, Millis timeout);
    // Two connected local sockets (the two ends of a link, for tests),
    // non-blocking as the sockets made here are.
    static Result<std::pair<Socket, Socket>> Pair();

    // Sends every byte or fails; kTimeout when the peer stops taking data.
    Status SendAll(std::span<const uint8_t> data, Millis timeout);
    Status SendAll(std::string_view data, Millis timeout);
    // Waits up to timeout for data and returns 1 or more bytes; kTimeout
    // when none came, kClosed when the peer closed the connection.
    Result<std::size_t> ReceiveSome(std::span<uint8_t> buffer, Millis timeout);

    // Ends this side's sending (the peer reads the end of the stream after
    // what was sent); receiving goes on.
    void ShutdownSend();
    // True when the peer has closed or shut down its side, or the
    // connection broke (data it sent before may still wait unread).
    bool PeerClosed() const;

    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // Gives up the descriptor to the caller, who closes it.
    int Release() { return std::exchange(fd_, -1); }
    void Close();

  private:
    int fd_ = -1;
};

// A listening TCP socket (for servers, proxies and tests).
class Listener {
  public:
    // Binds host:port; port 0 picks a free ephemeral port (see port()).
    static Result<Listener> Listen(std::string_view host, uint16_t port);
    uint16_t port() const { return port_; }
    // Waits up to timeout for one connection.
    Result<Socket> Accept(Millis timeout);
    bool valid() const { return socket_.valid(); }
    void Close() { socket_.Close(); }

  private:
    Socket socket_;
    uint16_t port_ = 0;
};

}  // namespace velto::gdb
