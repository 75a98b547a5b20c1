#include "host/gdb/stdio_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace velto::gdb {
namespace {

constexpr int kPollMs = 100;
constexpr size_t kBuffer = 64u << 10;

// One direction of the relay: bytes read from `from` wait in pending until
// `to` takes them; nothing more is read meanwhile, so at most one buffer
// is held.
struct Pipe {
    int from;
    int to;
    std::string pending;
    bool ended = false;  // `from` reached its end (or failed)

    // Reads when nothing waits; false on the end of input.
    void Fill() {
        char buffer[kBuffer];
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n > 0) {
            pending.assign(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            ended = true;
        }
    }
    // Writes what it can; false when `to` failed.
    bool Drain() {
        const ssize_t n = ::write(to, pending.data(), pending.size());
        if (n > 0) {
            pending.erase(0, static_cast<size_t>(n));
            return true;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
};

}  // namespace

Result<std::pair<Socket, std::unique_ptr<StdioLink>>> StdioLink::Open() {
    auto pair = Socket::Pair();
    if (!pair) {
        return MakeError(Errc::kIo, "cannot make a socket pair for standard input and output: " +
                                        pair.error().message);
    }
    Socket mine = std::move(pair->first);
    Socket peer = std::move(pair->second);
    const int out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
        if (out >= 0) {
            ::close(out);
        }
        return MakeError(Errc::kIo, "cannot take standard output for the GDB connection");
    }
    SetNonBlocking(STDIN_FILENO);
    SetNonBlocking(out);
    std::unique_ptr<StdioLink> link(new StdioLink(STDIN_FILENO, out, std::move(peer)));
    link->thread_ = std::thread([l = link.get()] { l->Relay(); });
    return std::pair{std::move(mine), std::move(link)};
}

StdioLink::~StdioLink() {
    stop_ = true;
    if (thread_.joinable()) {
        thread_.join();
    }
    ::close(out_);
}

void StdioLink::Relay() {
    Pipe down{in_, peer_.fd(), {}};  // gdb to the server
    Pipe up{peer_.fd(), out_, {}};   // the server to gdb
    while (!stop_) {
        pollfd fds[4];
        nfds_t n = 0;
        auto watch = [&](int fd, short events) {
            fds[n] = {fd, events, 0};
            return static_cast<int>(n++);
        };
        const int downIn = down.pending.empty() && !down.ended ? watch(down.from, POLLIN) : -1;
        const int downOut = down.pending.empty() ? -1 : watch(down.to, POLLOUT);
        const int upIn = up.pending.empty() && !up.ended ? watch(up.from, POLLIN) : -1;
        const int upOut = up.pending.empty() ? -1 : watch(up.to, POLLOUT);
        if (::poll(fds, n, kPollMs) < 0 && errno != EINTR) {
            break;
        }
        auto ready = [&](int i) { return i >= 0 && fds[i].revents != 0; };
        if (ready(downIn)) {
            down.Fill();
        }
        if (ready(upIn)) {
            up.Fill();
        }
        if ((ready(downOut) && !down.Drain()) || (ready(upOut) && !up.Drain())) {
            break;
        }
        // gdb left: the server sees its connection end.
        if (down.ended && down.pending.empty()) {
            ::shutdown(peer_.fd(), SHUT_WR);
            if (up.ended && up.pending.empty()) {
                break;
            }
        }
        // The server closed the connection: pass on what it sent, then end.
        if (up.ended && up.pending.empty()) {
            break;
        }
    }
    peer_.Close();
}

}  // namespace velto::gdb
