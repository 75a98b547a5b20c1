// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/stream.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <utility>

namespace velto::gdb {
namespace {

using Clock = std::chrono::steady_clock;

// Moves bytes over a socket or a pair of descriptors within a time limit. Stream owns an input and
// an output descriptor, notes for both whether it is a socket, and passes that on to WriteAll and
// ReadSome. Those two fix a deadline on entry and loop between the system call and AwaitReady,
// which turns WaitFor's false into a timeout error. A move leaves -1 behind in the source, and the
// I/O functions answer a negative descriptor with kClosed.
std::string SysError(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool IsSocket(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

// The time left is worked out anew on each pass, so signals do not stretch the wait: with 250 ms
// to go and an interruption after 100 ms, the next poll() gets about 150.
Result<bool> WaitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
        pollfd p{fd, events, 0};
        // A negative timeout would make poll() wait without end, so a deadline that has passed
        // becomes 0: one look, no wait.
        const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left, 0)));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return MakeError(Errc::kIo, SysError("poll"));
    }
}

namespace {

// Until fd is ready for events, or a timeout named by what ("send").
Status AwaitReady(int fd, short events, Clock::time_point deadline, const char* what) {
    auto ready = WaitFor(fd, events, deadline);
    if (!ready)
        return ready.error();
    if (!*ready)
        return MakeError(Errc::kTimeout, std::string(what) + " timed out");
    return {};
}

}  // namespace

Status WriteAll(int fd, bool socket, std::span<const uint8_t> data, Millis timeout) {
    if (fd < 0)
        return MakeError(Errc::kClosed, "not connected");
    const auto deadline = Clock::now() + timeout;
    std::size_t done = 0;
    // A socket takes MSG_DONTWAIT, so the call is tried before any wait;
    // another descriptor is written only once poll() says it takes data,
    // and then no more than PIPE_BUF bytes, which a pipe that poll() calls
    // writable takes without blocking.
    bool wait = !socket;
    while (done < data.size()) {
        if (wait) {
            if (auto ready = AwaitReady(fd, POLLOUT, deadline, "send"); !ready)
                return ready.error();
        }
        // Recomputed after each partial write. With a PIPE_BUF of 4096, 10000 bytes to a pipe take
        // at least three writes, of up to 4096, 4096 and 1808 bytes.
        const std::size_t left = data.size() - done;
        // Without MSG_NOSIGNAL, sending on a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default, instead of failing with EPIPE.
        const ssize_t n =
            socket ? ::send(fd, data.data() + done, left, MSG_NOSIGNAL | MSG_DONTWAIT)
                   : ::write(fd, data.data() + done, std::min<std::size_t>(left, PIPE_BUF));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            wait = !socket;
            continue;
        }
        // An interrupted call has moved no bytes, so done stays as it is and the same range is
        // tried again.
        if (n < 0 && errno == EINTR) {
            wait = false;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            wait = true;
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET))
            return MakeError(Errc::kClosed, "connection closed by the peer");
        return MakeError(Errc::kIo, SysError("send"));
    }
    return {};
}

// The buffer must not be empty: a read of zero bytes returns 0, which is taken below for the end
// of the stream.
Result<std::size_t> ReadSome(int fd, bool socket, std::span<uint8_t> buffer, Millis timeout,
                             bool expectWait) {
    if (fd < 0)
        return MakeError(Errc::kClosed, "not connected");
    const auto deadline = Clock::now() + timeout;
    bool wait = !socket || expectWait;
    for (;;) {
        if (wait) {
            if (auto ready = AwaitReady(fd, POLLIN, deadline, "receive"); !ready)
                return ready.error();
        }
        const ssize_t n = socket ? ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT)
                                 : ::read(fd, buffer.data(), buffer.size());
        if (n > 0)
            return static_cast<std::size_t>(n);
        if (n == 0)
            return MakeError(Errc::kClosed, "connection closed by the peer");
        if (errno == EINTR) {
            wait = false;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            wait = true;
            continue;
        }
        if (errno == ECONNRESET)
            return MakeError(Errc::kClosed, "connection reset by the peer");
        return MakeError(Errc::kIo, SysError("recv"));
    }
}

// Both directions get the same number; Close and ShutdownSend compare the two so as not to close a
// socket twice or too early.
Stream::Stream(Socket socket) {
    in_ = out_ = socket.Release();
    inSocket_ = outSocket_ = true;
}

Stream::Stream(int in, int out)
    : in_(in), out_(out), inSocket_(IsSocket(in)), outSocket_(IsSocket(out)) {}

Stream::Stream(Stream&& other) noexcept
    : in_(std::exchange(other.in_, -1)),
      out_(std::exchange(other.out_, -1)),
      inSocket_(other.inSocket_),
      outSocket_(other.outSocket_) {}

Stream& Stream::operator=(Stream&& other) noexcept {
    if (this != &other) {
        // Our own descriptors are closed before they are overwritten, or they would leak; the
        // self-assignment test keeps this from closing the ones about to be taken.
        Close();
        in_ = std::exchange(other.in_, -1);
        out_ = std::exchange(other.out_, -1);
        inSocket_ = other.inSocket_;
        outSocket_ = other.outSocket_;
    }
    return *this;
}

Result<Stream> Stream::StandardIo() {
    // Duplicates share the descriptors' open files (and so their flags,
    // which nothing here changes).
    const int in = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (in < 0)
        return MakeError(Errc::kIo, "standard input is closed (" + SysError("dup") + ")");
    // The lower bound of 3 keeps the duplicate clear of descriptors 0 to 2, and close-on-exec
    // keeps it out of programs this process starts.
    const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out < 0) {
        ::close(in);
        return MakeError(Errc::kIo, "standard output is closed (" + SysError("dup") + ")");
    }
    if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        ::close(in);
        ::close(out);
        return MakeError(Errc::kIo, "cannot move standard output aside: " + SysError("dup2"));
    }
    return Stream(in, out);
}

Status Stream::SendAll(std::string_view data, Millis timeout) {
    return WriteAll(out_, outSocket_,
                    std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), timeout);
}

Result<std::size_t> Stream::ReceiveSome(std::span<uint8_t> buffer, Millis timeout,
                                        bool expectWait) {
    return ReadSome(in_, inSocket_, buffer, timeout, expectWait);
}

// Closing out_ ends a pipe only when no other descriptor refers to it, which is one more reason
// for StandardIo to point descriptor 1 elsewhere.
void Stream::ShutdownSend() {
    if (out_ < 0)
        return;
    if (outSocket_) {
        ::shutdown(out_, SHUT_WR);
    } else if (out_ != in_) {
        ::close(out_);  // the pipe's reader sees its end
        out_ = -1;
    }
}

bool Stream::PeerClosed() const {
    if (in_ < 0)
        return true;
    // poll() reports POLLHUP, POLLERR and POLLNVAL unasked, so a pipe requests nothing; POLLRDHUP,
    // a peer that has only stopped sending, must be requested.
    pollfd p{in_, static_cast<short>(inSocket_ ? POLLRDHUP : 0), 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// Can be called again without effect, as both descriptors are -1 afterwards.
void Stream::Close() {
    if (out_ >= 0 && out_ != in_)
        ::close(out_);
    if (in_ >= 0)
        ::close(in_);
    in_ = out_ = -1;
}

}  // namespace velto::gdb
