// SPDX-License-Identifier: Apache-2.0
// An in-process GDB server for tests: listens on 127.0.0.1 (ephemeral
// port), serves one client on its own thread, records every packet and
// answers through a handler, by default a small model of QEMU's gdbstub
// (halts on connect, m limited to 2048 bytes, E14 for unmapped memory,
// nothing sent while running, 0x03 stops with a T02 reply).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/gdb/codec.h"
#include "host/gdb/socket.h"

namespace fakegdb {

// The model the default handler serves.
struct Target {
    std::map<uint32_t, std::vector<uint8_t>> regions;  // readable memory
    std::map<std::string, std::string> annexes;        // qXfer:features files
    std::string supported = "PacketSize=1000;qXfer:features:read+;vContSupported+";
    std::string vcont = "vCont;c;C;s;S";
    std::vector<uint32_t> registers;  // 32-bit each, 'g' in order
    bool running = false;
    // Like QEMU once any client asked for it (it keeps the setting for
    // later clients): thread ids carry the process, and a bare 'D' is
    // refused with E22; "D;1" detaches. A detach resumes the target.
    bool multiprocess = false;
    std::size_t maxRead = 2048;

    void Map(uint32_t address, std::vector<uint8_t> bytes) { regions[address] = std::move(bytes); }
    // Fills [address, address + size) with a recognisable pattern.
    void MapPattern(uint32_t address, std::size_t size);
    static uint8_t PatternByte(uint32_t address) {
        return static_cast<uint8_t>(address * 7 + (address >> 8));
    }
    uint8_t* At(uint32_t address);
    // The reply to one packet; nullopt for no reply.
    std::optional<std::string> Answer(const std::string& packet);
};

// A 17-register Cortex-M description split over an include, like QEMU's.
void AddCortexMDescription(Target& target);

class Server {
  public:
    // What the server sends in answer to a packet: the wire bytes (already
    // framed) or nothing; close drops the connection after sending.
    struct Reply {
        std::string wire;
        bool close = false;
        // Sends wire again and again for this long: a server that keeps
        // talking instead of answering.
        velto::gdb::Millis repeatFor{0};
        // Sends wire at this rate (0: at once), a slow link.
        std::size_t bytesPerSecond = 0;
    };
    using Handler = std::function<Reply(const std::string& packet)>;

    Server();  // serves `target` with the default handler
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    uint16_t port() const { return port_; }
    Target& target() { return target_; }  // change only before connecting
    // Replaces the handler (call before the client connects, or from it).
    void SetHandler(Handler handler);
    // The default answer for a packet, for handlers that change only some.
    Reply Default(const std::string& packet);
    static Reply Packet(const std::string& payload) { return {velto::gdb::EncodePacket(payload)}; }
    // Reject the next n packets with '-' before acknowledging.
    void NakNext(int n) { naks_ = n; }
    // From now on packets are answered without their '+' first (a server
    // whose acknowledgement is lost in what it sends).
    void WithholdAcks(bool on) { withholdAcks_ = on; }

    // Payloads received in order; "\x03" marks an interrupt byte.
    std::vector<std::string> Packets();
    std::vector<std::string> PacketsStartingWith(const std::string& prefix);
    std::size_t CountPrefix(const std::string& prefix) {
        return PacketsStartingWith(prefix).size();
    }
    void ClearPackets();
    // '-' bytes the client sent.
    int naksReceived() const { return naksReceived_; }
    // Waits until the server has taken at least n '-' bytes (the client's
    // '-' can still be on its way when the client call returns).
    bool AwaitNaks(int n, velto::gdb::Millis timeout);

  private:
    void Run();

    velto::gdb::Listener listener_;
    uint16_t port_ = 0;
    Target target_;
    std::mutex mutex_;
    Handler handler_;
    std::vector<std::string> packets_;
    std::atomic<int> naks_{0};
    std::atomic<bool> withholdAcks_{false};
    std::atomic<int> naksReceived_{0};
    std::condition_variable nakSeen_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A local port that refuses connections for as long as this lives: bound,
// never listening, and held, so that no other test process can take it
// (as it could a port that was merely free a moment ago) and the kernel
// does not pick it as the local end of a connection to itself.
class RefusingPort {
  public:
    RefusingPort();
    ~RefusingPort();
    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

}  // namespace fakegdb
