// SPDX-License-Identifier: Apache-2.0
#include "tests/gdb/fake_gdb_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

using velto::HexBytes;
using velto::gdb::EncodePacket;
using velto::gdb::FromHex;
using velto::gdb::HexU32;
using velto::gdb::Millis;
using velto::gdb::ParseHexU32;

namespace fakegdb {

// Each byte depends on its own address alone, so a test can work out the expected value of any
// read without keeping a copy of the region.
void Target::MapPattern(uint32_t address, std::size_t size) {
    std::vector<uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = PatternByte(address + uint32_t(i));
    Map(address, std::move(bytes));
}

// Finds the mapped byte through the last region that starts at or below the address, or returns
// null for a hole. With 0x3000 bytes at 0x20000000, address 0x20002fff is the last one found and
// 0x20003000 gives null.
uint8_t* Target::At(uint32_t address) {
    auto it = regions.upper_bound(address);
    if (it == regions.begin())
        return nullptr;
    --it;
    // Comparing the offset with the size, not the address with an end address, keeps this right
    // for a region that reaches 0xFFFFFFFF, whose end would wrap to 0 in 32 bits.
    if (address - it->first >= it->second.size())
        return nullptr;
    return &it->second[address - it->first];
}

namespace {

// Registers travel in target byte order, so 0x1010 becomes "10100000".
std::string LittleEndianHex(uint32_t v) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return HexBytes(b);
}

// "ADDR,LEN" → address and length.
bool ParseAddrLen(const std::string& s, uint32_t& addr, uint32_t& len) {
    auto comma = s.find(',');
    if (comma == std::string::npos)
        return false;
    auto a = ParseHexU32(std::string_view(s).substr(0, comma));
    auto l = ParseHexU32(std::string_view(s).substr(comma + 1));
    if (!a || !l)
        return false;
    addr = *a;
    len = *l;
    return true;
}

}  // namespace

// Nullopt means that nothing is sent, while an empty string goes out as an empty packet, the
// protocol's answer to an unsupported request. The whole-word requests are tested before the
// single-letter ones.
std::optional<std::string> Target::Answer(const std::string& p) {
    if (p == "\x03") {
        if (!running)
            return std::nullopt;
        running = false;
        return "T02thread:01;";
    }
    // This test follows the interrupt's, so an interrupt is the one request that still gets
    // through to a running target.
    if (running)
        return std::nullopt;  // like QEMU: nothing while running
    if (p.starts_with("qSupported")) {
        // Once set, this stays set for later requests: it changes the thread id reported for "?"
        // and the form of detach that is accepted.
        if (p.find("multiprocess+") != std::string::npos)
            multiprocess = true;
        return supported;
    }
    if (p == "vCont?")
        return vcont;
    if (p == "?")
        return multiprocess ? "T05thread:p01.01;" : "T05thread:01;";
    if (p == "D" || p == "D;1") {
        // The form must match what was negotiated: "D;1" with multiprocess, plain "D" without it.
        // The other form gets an error and leaves the target halted.
        if (multiprocess != (p == "D;1"))
            return multiprocess ? "E22" : "E01";
        running = true;
        return "OK";
    }
    if (p.starts_with("qXfer:features:read:")) {
        std::string rest = p.substr(20);
        auto colon = rest.find(':');
        auto it = annexes.find(rest.substr(0, colon));
        uint32_t off = 0, len = 0;
        if (it == annexes.end() || !ParseAddrLen(rest.substr(colon + 1), off, len))
            return "E00";
        if (off >= it->second.size())
            return "l";
        std::string part = it->second.substr(off, len);
        // 'l' marks the last piece and 'm' says that more follows. For a 100-byte annex read 60
        // bytes at a time, offset 0 gives 'm' with 60 bytes and offset 0x3c gives 'l' with the
        // last 40.
        return (off + part.size() >= it->second.size() ? "l" : "m") + part;
    }
    if (p[0] == 'm') {
        uint32_t addr = 0, len = 0;
        if (!ParseAddrLen(p.substr(1), addr, len))
            return "E01";
        if (len > maxRead)
            return "E22";
        std::string hex;
        for (uint32_t i = 0; i < len; ++i) {
            uint8_t* b = At(addr + i);
            // A single unmapped byte fails the whole read and no partial data is returned, so a
            // client has to narrow the range itself to find where memory ends.
            if (!b)
                return "E14";
            hex += HexBytes(std::span(b, 1));
        }
        return hex;
    }
    if (p[0] == 'M') {
        uint32_t addr = 0, len = 0;
        auto colon = p.find(':');
        if (colon == std::string::npos || !ParseAddrLen(p.substr(1, colon - 1), addr, len)) {
            return "E01";
        }
        auto data = FromHex(std::string_view(p).substr(colon + 1));
        if (!data || data->size() != len)
            return "E01";
        // Bytes are stored one by one, so those before an unmapped address are already changed
        // when the error is returned.
        for (uint32_t i = 0; i < len; ++i) {
            uint8_t* b = At(addr + i);
            if (!b)
                return "E14";
            *b = (*data)[i];
        }
        return "OK";
    }
    if (p == "g") {
        std::string hex;
        for (uint32_t r : registers)
            hex += LittleEndianHex(r);
        return hex;
    }
    if (p[0] == 'p') {
        auto n = ParseHexU32(std::string_view(p).substr(1));
        // The number is an index into the register list, not a regnum from the description. With
        // the Cortex-M set, xpsr is regnum 25 but sits at index 16, so "p19" is an error although
        // 'g' includes its value.
        if (!n || *n >= registers.size())
            return "E00";
        return LittleEndianHex(registers[*n]);
    }
    if (p == "c" || p == "vCont;c") {
        running = true;
        return std::nullopt;
    }
    // A step completes at once: the target never counts as running and its registers keep their
    // values.
    if (p == "s" || p == "vCont;s")
        return "T05thread:01;";
    return "";  // unsupported
}

void AddCortexMDescription(Target& t) {
    std::string core =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE feature SYSTEM \"gdb-target.dtd\">\n"
        "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    // These 13 registers plus sp, lr and pc take the implied numbers 0 to 15. Together with xpsr
    // they make the 17 values filled in below, in the same order.
    for (int i = 0; i <= 12; ++i) {
        core += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\"/>\n";
    }
    core +=
        "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\"/>\n"
        "<reg name=\"lr\" bitsize=\"32\"/>\n"
        "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\"/>\n"
        "<!-- xpsr sits after the FPA gap -->\n"
        "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"25\"/>\n</feature>\n";
    t.annexes["arm-m-profile.xml"] = core;
    t.annexes["target.xml"] =
        "<?xml version=\"1.0\"?><!DOCTYPE target SYSTEM \"gdb-target.dtd\">"
        "<target><architecture>arm</architecture>"
        "<xi:include href=\"arm-m-profile.xml\"/></target>";
    t.registers.clear();
    for (uint32_t i = 0; i < 17; ++i)
        t.registers.push_back(0x1000 + i);
}

Server::Server() {
    auto l = velto::gdb::Listener::Listen("127.0.0.1", 0);
    if (!l)
        throw std::runtime_error(l.error().message);
    listener_ = std::move(*l);
    port_ = listener_.port();
    handler_ = [this](const std::string& p) { return Default(p); };
    // The thread starts last because Run uses the listener and the handler straight away.
    thread_ = std::thread([this] { Run(); });
}

Server::~Server() {
    // Run checks this flag between its short waits, and the join keeps the members alive until the
    // thread has left them.
    stop_ = true;
    thread_.join();
}

void Server::SetHandler(Handler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

Server::Reply Server::Default(const std::string& packet) {
    auto answer = target_.Answer(packet);
    if (!answer)
        return {};
    return Packet(*answer);
}

std::vector<std::string> Server::Packets() {
    std::lock_guard lock(mutex_);
    return packets_;
}

std::vector<std::string> Server::PacketsStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& p : Packets()) {
        if (p.starts_with(prefix))
            out.push_back(p);
    }
    return out;
}

bool Server::AwaitNaks(int n, Millis timeout) {
    std::unique_lock lock(mutex_);
    // The client's '-' arrives on the server thread, possibly after the client's call has
    // returned, so a test waits here before it checks the count. Naks already counted satisfy the
    // wait at once.
    return nakSeen_.wait_for(lock, timeout, [&] { return naksReceived_ >= n; });
}

void Server::ClearPackets() {
    std::lock_guard lock(mutex_);
    packets_.clear();
}

// One thread serves one connection at a time and goes back to accepting when that connection ends,
// so a test can connect again to the same server.
void Server::Run() {
    while (!stop_) {
        auto conn = listener_.Accept(Millis(50));
        if (!conn)
            continue;
        velto::gdb::Socket socket = std::move(*conn);
        velto::gdb::StreamDecoder decoder;
        uint8_t buf[4096];
        while (!stop_ && socket.valid()) {
            auto n = socket.ReceiveSome(buf, Millis(20));
            if (!n) {
                if (n.error().code == velto::Errc::kTimeout)
                    continue;
                break;
            }
            decoder.Feed(std::span<const uint8_t>(buf, *n));
            // One receive can carry several pipelined packets, which are answered in order.
            while (auto ev = decoder.Next()) {
                using Kind = velto::gdb::WireEvent::Kind;
                std::string payload;
                if (ev->kind == Kind::kNak) {
                    {
                        std::lock_guard lock(mutex_);
                        ++naksReceived_;
                    }
                    nakSeen_.notify_all();
                    continue;
                }
                if (ev->kind == Kind::kInterrupt) {
                    payload = "\x03";
                } else if (ev->kind == Kind::kPacket) {
                    // A packet refused this way is neither recorded nor answered. After NakNext(2)
                    // the client sends the same packet three times, and the third is served.
                    if (naks_ > 0) {
                        --naks_;
                        (void)socket.SendAll("-", Millis(500));
                        continue;
                    }
                    payload = ev->payload;
                } else if (ev->kind == Kind::kBadChecksum) {
                    (void)socket.SendAll("-", Millis(500));
                    continue;
                } else {
                    continue;
                }
                Handler handler;
                {
                    // Recorded before the acknowledgement, so a client that
                    // has its '+' finds the packet in the record.
                    std::lock_guard lock(mutex_);
                    packets_.push_back(payload);
                    // The handler is copied so that it runs without the mutex, and a slow one does
                    // not block tests that read the record.
                    handler = handler_;
                }
                if (ev->kind == Kind::kPacket && !withholdAcks_)
                    (void)socket.SendAll("+", Millis(500));
                Reply reply = handler(payload);
                const auto until = std::chrono::steady_clock::now() + reply.repeatFor;
                if (reply.bytesPerSecond > 0) {
                    // 100 pieces a second.
                    const std::size_t piece = std::max<std::size_t>(1, reply.bytesPerSecond / 100);
                    for (std::size_t at = 0; at < reply.wire.size() && !stop_; at += piece) {
                        if (!socket.SendAll(reply.wire.substr(at, piece), Millis(500)))
                            break;
                        std::this_thread::sleep_for(Millis(10));
                    }
                    // Emptied so that the repeat loop below does not send the reply again.
                    reply.wire.clear();
                }
                // The clock is checked after the send, so with a zero repeatFor the reply still
                // goes out once.
                while (!reply.wire.empty() && socket.SendAll(reply.wire, Millis(500)) && !stop_ &&
                       std::chrono::steady_clock::now() < until) {
                }
                if (reply.close)
                    socket.Close();
            }
        }
    }
}

// The socket is bound but never listens, so connections to the port are refused while no other
// process can be given it.
RefusingPort::RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in the zeroed address is 0, which lets the system choose one; getsockname then
    // writes the chosen port back into the same structure.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        throw std::runtime_error("cannot bind a local port");
    }
    port_ = ntohs(addr.sin_port);
}

RefusingPort::~RefusingPort() {
    if (fd_ >= 0)
        ::close(fd_);
}

}  // namespace fakegdb
