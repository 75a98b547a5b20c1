// SPDX-License-Identifier: Apache-2.0
// A proxy on its own thread between a fake upstream GDB server and a
// hand-driven "gdb": raw packets in, raw packets out, with a scripted
// kernel behind the thread provider.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/gdb/codec.h"
#include "host/gdb/socket.h"
#include "host/proxy/proxy.h"
#include "tests/gdb/fake_gdb_server.h"

namespace proxytest {

using velto::gdb::Millis;

// The kernel the fake provider reports. Guarded: the proxy thread reads it.
struct Kernel {
    std::mutex mutex;
    velto::proxy::TaskList list;
    std::map<uint32_t, std::map<std::string, uint32_t>> saved;  // task → name → value
    // When set, the first task's name is read as 4 bytes of memory here.
    std::optional<uint32_t> nameAt;
    bool failRefresh = false;
    int refreshes = 0;                                       // walks of the task list
    int currentReads = 0;                                    // reads of the running task alone
    std::vector<std::vector<std::string>> requests;          // names of each register request
    std::string table = "the task window\n";                 // what TaskTable gives
    std::vector<std::optional<std::string>> registerTables;  // the task of each RegisterTable
    // Warnings the provider has given by the next call into it.
    std::vector<std::string> warnings;
    std::string facts = "Port: test\n";  // what KernelFacts gives
};

velto::proxy::ProviderFactory FakeFactory(Kernel& kernel);

// A hand-driven gdb: raw bytes, framed packets, and replies.
class RawGdb {
  public:
    static std::optional<RawGdb> Connect(uint16_t port);
    bool Send(std::string_view bytes);
    bool SendPacket(std::string_view payload) { return Send(velto::gdb::EncodePacket(payload)); }
    // The next thing the proxy sent, within timeout.
    std::optional<velto::gdb::WireEvent> Next(Millis timeout = Millis(10000));
    // The next packet (acknowledged), skipping acknowledgements.
    std::optional<std::string> Reply(Millis timeout = Millis(10000));
    // Sends a packet and returns its reply.
    std::optional<std::string> Ask(std::string_view payload, Millis timeout = Millis(10000));
    // True when the proxy closes the connection within timeout.
    bool ClosedWithin(Millis timeout);
    void Close() { socket_.Close(); }

  private:
    velto::gdb::Socket socket_;
    velto::gdb::StreamDecoder decoder_;
};

class ProxyTest : public testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    // Starts the proxy (after the test has set options and the kernel).
    void Start();
    RawGdb Gdb();
    std::vector<std::string> Log();
    // Waits until the proxy has logged a line containing text.
    bool AwaitLogged(std::string_view text, Millis timeout = Millis(10000));

    fakegdb::Server upstream;
    Kernel kernel;
    velto::proxy::ProxyOptions options;
    bool withProvider = true;
    uint16_t port = 0;

  private:
    std::optional<velto::proxy::Proxy> proxy_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex logMutex_;
    std::condition_variable logged_;
    std::vector<std::string> log_;
};

// Little-endian hex of a 32-bit word, as in register packets.
std::string WordHex(uint32_t v);

}  // namespace proxytest
