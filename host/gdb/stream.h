// SPDX-License-Identifier: Apache-2.0
// A byte stream to read from and one to write to, for the GDB remote
// protocol: a connected socket (both ways in one descriptor), or two
// descriptors such as standard input and output. Reads and writes wait with
// poll() for at most the time they are given and never block in a call,
// whether or not the descriptors are non-blocking, and the descriptors'
// flags are never changed: standard input and output share theirs with the
// shell and the programs that run after this one.
#pragma once

#include <chrono>
#include <span>
#include <string_view>

#include "host/gdb/socket.h"
#include "host/result.h"

namespace velto::gdb {

class Stream {
  public:
    Stream() = default;
    // The socket, both ways (a Socket converts implicitly: a connection is
    // a stream).
    Stream(Socket socket);  // NOLINT(google-explicit-constructor)
    ~Stream() { Close(); }
    Stream(Stream&& other) noexcept;
    Stream& operator=(Stream&& other) noexcept;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Standard input and output as the stream, for a gdb that runs this
    // process on a pipe. Standard output is moved out of the way first (file
    // descriptor 1 then writes to standard error), so that nothing else the
    // process prints, such as a plug-in's diagnostics, can mix with the
    // protocol. Fails, saying which, when either is closed.
    static Result<Stream> StandardIo();

    // Sends every byte or fails; kTimeout when the peer stops taking data.
    Status SendAll(std::string_view data, Millis timeout);
    // Waits up to timeout for data and returns 1 or more bytes; kTimeout
    // when none came, kClosed at the end of the stream. expectWait: no data
    // is likely to wait yet (the peer's answer to what was just sent), so
    // the wait comes before the first read, not after a read that finds
    // nothing.
    Result<std::size_t> ReceiveSome(std::span<uint8_t> buffer, Millis timeout,
                                    bool expectWait = false);

    // Ends this side's sending (the peer reads the end of the stream after
    // what was sent); receiving goes on.
    void ShutdownSend();
    // True when the peer has closed or shut down its side (data it sent
    // before may still wait unread).
    bool PeerClosed() const;

    bool valid() const { return in_ >= 0; }
    // What to poll() for input.
    int fd() const { return in_; }
    void Close();

  private:
    Stream(int in, int out);

    int in_ = -1;
    int out_ = -1;  // in_ itself for a socket
    bool inSocket_ = false;
    bool outSocket_ = false;
};

// Waits for the events on fd until the deadline; false on time-out. Errors
// and hang-ups count as ready: the call that follows reports them.
Result<bool> WaitFor(int fd, short events, std::chrono::steady_clock::time_point deadline);

// The I/O of Stream and Socket on one descriptor (socket: whether it is one,
// which lets a call be tried before waiting).
Status WriteAll(int fd, bool socket, std::span<const uint8_t> data, Millis timeout);
Result<std::size_t> ReadSome(int fd, bool socket, std::span<uint8_t> buffer, Millis timeout,
                             bool expectWait = false);

}  // namespace velto::gdb
