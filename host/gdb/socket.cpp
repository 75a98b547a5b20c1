// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

#include "host/gdb/stream.h"

namespace velto::gdb {
namespace {

using Clock = std::chrono::steady_clock;

// Takes the reason from errno, so call it right after the failed call, before anything else can
// change errno.
std::string SysError(std::string_view what) {
    return std::string(what) + ": " + std::strerror(errno);
}

struct AddrInfoDeleter {
    void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};

// An empty host goes to getaddrinfo as null, which then yields the wildcard address when passive
// is set and the loopback address when it is not.
Result<std::unique_ptr<addrinfo, AddrInfoDeleter>> Resolve(std::string_view host, uint16_t port,
                                                           bool passive) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = passive ? AI_PASSIVE : 0;
    addrinfo* list = nullptr;
    std::string h(host);
    std::string p = std::to_string(port);
    int rc = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), p.c_str(), &hints, &list);
    // getaddrinfo returns its own codes, which gai_strerror words; SysError would be wrong here,
    // as errno need not be set.
    if (rc != 0) {
        return MakeError(Errc::kConnect, "cannot resolve host '" + h + "': " + ::gai_strerror(rc));
    }
    return std::unique_ptr<addrinfo, AddrInfoDeleter>(list);
}

// The sockets made here are non-blocking: connect and accept wait with poll().
void SetNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags >= 0) {
        (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    }
}

// Resolves HOST:PORT and hands each address, in the resolver's order, a new
// socket of its kind: USE returns the answer to stop at, or nothing to go on
// to the next address (LAST then says why this one was of no use). Nothing
// when no address was of use; LAST holds the reason.
template <typename T, typename Use>
std::optional<Result<T>> EachAddress(std::string_view host, uint16_t port, bool passive,
                                     std::string& last, Use&& use) {
    auto list = Resolve(host, port, passive);
    // A failed resolution counts as the answer, so the caller gets its error as it is and LAST is
    // not used.
    if (!list)
        return Result<T>(list.error());
    last = "no address";
    for (addrinfo* ai = list->get(); ai != nullptr; ai = ai->ai_next) {
        Socket s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!s.valid()) {
            last = SysError("socket");
            continue;
        }
        // The socket moves into USE. Where USE takes it over it lives on in the answer; otherwise
        // it is closed before the next address is tried.
        if (std::optional<Result<T>> answer = use(std::move(s), *ai))
            return answer;
    }
    return std::nullopt;
}

}  // namespace

Result<Endpoint> ParseEndpoint(std::string_view text, EndpointForms forms) {
    const auto bad = [&](std::string_view why) {
        return MakeError(Errc::kInvalidArgument, "expected HOST:PORT, got '" + std::string(text) +
                                                     "' (" + std::string(why) + ")");
    };
    std::string_view host;
    std::string_view digits = text;
    // Splits at the last colon, since an IPv6 host has colons of its own: "[::1]:3333" gives the
    // host "[::1]" and the digits "3333".
    if (const auto colon = text.rfind(':'); colon != std::string_view::npos) {
        host = text.substr(0, colon);
        digits = text.substr(colon + 1);
    } else if (!forms.bareHost) {
        return bad("no port");
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        if (host.empty())
            return bad("no host");
    } else if (host.find(':') != std::string_view::npos) {
        // Without brackets the split is a guess: "::1:3333" could be port 3333 on ::1 or an
        // address with no port at all.
        return bad("write an IPv6 address in brackets");
    }
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // from_chars stops at the first character that is no digit, so "33x" parses as 33 and only the
    // check of end refuses it. Parsing into an unsigned lets 70000 through to the range check
    // instead of cutting it to 16 bits.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        port > 65535 || (port == 0 && !forms.anyPort)) {
        return bad(forms.anyPort ? "the port is a number from 0 to 65535"
                                 : "the port is a number from 1 to 65535");
    }
    return Endpoint{host.empty() ? std::string("127.0.0.1") : std::string(host),
                    static_cast<uint16_t>(port)};
}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test a move onto itself would close the descriptor and lose it.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void Socket::Close() {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the socket empty, so that a second Close, or the destructor, does not close a
        // descriptor number the system has since given to something else.
        fd_ = -1;
    }
}

Result<std::pair<Socket, Socket>> Socket::Pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds) != 0) {
        return MakeError(Errc::kIo, SysError("socketpair"));
    }
    return std::pair{Socket(fds[0]), Socket(fds[1])};
}

Result<Socket> Socket::Connect(std::string_view host, uint16_t port, Millis timeout) {
    // One deadline covers all addresses: with a timeout of 1000 ms, a first address that refuses
    // after 300 ms leaves 700 ms for the others.
    auto deadline = Clock::now() + timeout;
    std::string last;
    auto found = EachAddress<Socket>(
        host, port, false, last,
        [&](Socket s, const addrinfo& ai) -> std::optional<Result<Socket>> {
            // Must come before connect, which would otherwise block for as long as the system
            // likes instead of returning EINPROGRESS.
            SetNonBlocking(s.fd());
            int one = 1;
            ::setsockopt(s.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (::connect(s.fd(), ai.ai_addr, ai.ai_addrlen) == 0)
                return Result<Socket>(std::move(s));
            if (errno != EINPROGRESS) {
                last = SysError("connect");
                return std::nullopt;
            }
            auto ready = WaitFor(s.fd(), POLLOUT, deadline);
            if (!ready)
                return Result<Socket>(ready.error());
            // A time-out ends the whole search, unlike a refusal: the shared deadline has passed,
            // so a later address would have no time left.
            if (!*ready) {
                return Result<Socket>(MakeError(
                    Errc::kTimeout,
                    "connect: no answer within " + std::to_string(timeout.count()) + " ms"));
            }
            // A writable socket only says that the attempt is over; SO_ERROR tells whether it
            // succeeded.
            int err = 0;
            socklen_t len = sizeof err;
            ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len);
            if (err == 0)
                return Result<Socket>(std::move(s));
            // SO_ERROR hands the code over as a value, and SysError reads errno.
            errno = err;
            last = SysError("connect");
            return std::nullopt;
        });
    // Set on success and on errors that end the search; when empty, each address failed and the
    // last reason is reported.
    if (found)
        return std::move(*found);
    return MakeError(Errc::kConnect, last);
}

Status Socket::SendAll(std::string_view data, Millis timeout) {
    return SendAll(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), timeout);
}

Status Socket::SendAll(std::span<const uint8_t> data, Millis timeout) {
    return WriteAll(fd_, true, data, timeout);
}

Result<std::size_t> Socket::ReceiveSome(std::span<uint8_t> buffer, Millis timeout) {
    return ReadSome(fd_, true, buffer, timeout);
}

void Socket::ShutdownSend() {
    if (valid())
        ::shutdown(fd_, SHUT_WR);
}

bool Socket::PeerClosed() const {
    if (!valid())
        return true;
    // Polls with no wait and reads nothing, so unread data stays for ReceiveSome. POLLHUP, POLLERR
    // and POLLNVAL are reported unasked; only POLLRDHUP has to be requested.
    pollfd p{fd_, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Result<Listener> Listener::Listen(std::string_view host, uint16_t port) {
    std::string last;
    auto found = EachAddress<Listener>(
        host, port, true, last,
        [&](Socket s, const addrinfo& ai) -> std::optional<Result<Listener>> {
            int one = 1;
            ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            // A backlog for bursts of connections: a proxy refuses those that
            // come while it serves a client, and should take them at once.
            if (::bind(s.fd(), ai.ai_addr, ai.ai_addrlen) != 0 ||
                ::listen(s.fd(), SOMAXCONN) != 0) {
                last = SysError("bind/listen");
                return std::nullopt;
            }
            // Accept relies on this: a connection that poll announced may be gone before accept4
            // runs, which would then block past the deadline.
            SetNonBlocking(s.fd());
            // Asks the system for the bound port, since with port 0 it has picked one itself. The
            // storage is large enough for an IPv4 or an IPv6 address.
            sockaddr_storage addr{};
            socklen_t len = sizeof addr;
            ::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&addr), &len);
            Listener l;
            l.port_ =
                ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                                 : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
            l.socket_ = std::move(s);
            return Result<Listener>(std::move(l));
        });
    if (found)
        return std::move(*found);
    return MakeError(Errc::kConnect, "cannot listen on " + std::string(host) + ":" +
                                         std::to_string(port) + ": " + last);
}

Result<Socket> Listener::Accept(Millis timeout) {
    if (!socket_.valid())
        return MakeError(Errc::kClosed, "listener closed");
    // A fixed point in time, so that going round the loop again does not lengthen the wait.
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // Tried before any wait, so a connection already queued is taken even with a timeout of 0.
        int fd = ::accept4(socket_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return Socket(fd);
        }
        // ECONNABORTED means that one client left before it was accepted; the listener still
        // works, so the next in the queue is tried.
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return MakeError(Errc::kIo, SysError("accept"));
        auto ready = WaitFor(socket_.fd(), POLLIN, deadline);
        if (!ready)
            return ready.error();
        if (!*ready)
            return MakeError(Errc::kTimeout, "no connection within the time-out");
    }
}

}  // namespace velto::gdb
