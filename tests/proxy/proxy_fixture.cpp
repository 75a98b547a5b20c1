// SPDX-License-Identifier: Apache-2.0
#include "tests/proxy/proxy_fixture.h"

#include <chrono>
#include <cstring>

namespace proxytest {

using velto::gdb::WireEvent;

namespace {

// Answers the proxy's questions from the Kernel script. Each call that reads the script holds the
// kernel's mutex, so a test can change the script between packets while the proxy runs. The kernel
// and the memory are held by reference and must outlive the provider.
class FakeProvider : public velto::proxy::ThreadProvider {
  public:
    FakeProvider(Kernel& kernel, velto::MemorySource& memory) : kernel_(kernel), memory_(memory) {}

    velto::Result<uint32_t> CurrentTask() override {
        std::lock_guard lock(kernel_.mutex);
        // Copied before the failure check, so a scripted failure still brings new warnings.
        // Warnings() takes no lock and hands out a reference to this copy, which a test's change
        // to the kernel cannot touch.
        warnings_ = kernel_.warnings;
        ++kernel_.currentReads;
        if (kernel_.failRefresh)
            return velto::MakeError(velto::Errc::kTargetError, "scripted failure");
        return kernel_.list.current;
    }

    velto::Result<velto::proxy::TaskList> Refresh() override {
        std::lock_guard lock(kernel_.mutex);
        warnings_ = kernel_.warnings;
        ++kernel_.refreshes;
        if (kernel_.failRefresh)
            return velto::MakeError(velto::Errc::kTargetError, "scripted failure");
        // A copy, so that a name read from memory below changes this answer and not the script.
        velto::proxy::TaskList list = kernel_.list;
        if (kernel_.nameAt && !list.tasks.empty()) {
            uint8_t bytes[4] = {};
            // The kernel's mutex is held during this read, so whatever serves it must not lock
            // that mutex.
            auto n = memory_.Read(*kernel_.nameAt, bytes);
            if (!n)
                return n.error();
            // The bytes need no terminator: 'A', 'b', 'c', 0 gives "Abc", and four nonzero bytes
            // give a name of four characters.
            list.tasks[0].name.assign(reinterpret_cast<char*>(bytes),
                                      strnlen(reinterpret_cast<char*>(bytes), *n));
        }
        return list;
    }

    velto::Result<std::vector<std::optional<uint32_t>>> Registers(
        uint32_t taskId, std::span<const std::string> names) override {
        std::lock_guard lock(kernel_.mutex);
        // Recorded before the task is looked up, so a request for an unknown task is counted too.
        kernel_.requests.emplace_back(names.begin(), names.end());
        auto task = kernel_.saved.find(taskId);
        if (task == kernel_.saved.end())
            return velto::MakeError(velto::Errc::kInvalidArgument, "no such task");
        std::vector<std::optional<uint32_t>> out;
        for (const auto& n : names) {
            auto it = task->second.find(n);
            // A register the frame lacks keeps its place as nullopt, so values match names by
            // position: PC and XPSR of Worker give 0x500 and nullopt.
            out.push_back(it == task->second.end() ? std::nullopt
                                                   : std::optional<uint32_t>(it->second));
        }
        return out;
    }

    velto::Result<std::string> TaskTable() override {
        std::lock_guard lock(kernel_.mutex);
        return kernel_.table;
    }

    velto::Result<std::string> RegisterTable(std::optional<std::string> task) override {
        std::lock_guard lock(kernel_.mutex);
        kernel_.registerTables.push_back(task);
        if (task && task->starts_with("nope"))
            return velto::MakeError(velto::Errc::kInput, "no task '" + *task + "'");
        return std::string("registers of ") + task.value_or("all") + "\n";
    }

    velto::Result<std::string> KernelFacts() override {
        std::lock_guard lock(kernel_.mutex);
        return kernel_.facts;
    }

    const std::vector<std::string>& Warnings() const override { return warnings_; }

  private:
    Kernel& kernel_;
    velto::MemorySource& memory_;
    std::vector<std::string> warnings_;
};

}  // namespace

velto::proxy::ProviderFactory FakeFactory(Kernel& kernel) {
    return [&kernel](velto::MemorySource& memory)
               -> velto::Result<std::unique_ptr<velto::proxy::ThreadProvider>> {
        return std::unique_ptr<velto::proxy::ThreadProvider>(new FakeProvider(kernel, memory));
    };
}

std::string WordHex(uint32_t v) {
    // Lowest byte first, whatever the host's byte order: 0x401 becomes "01040000".
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return velto::HexBytes(b);
}

std::optional<RawGdb> RawGdb::Connect(uint16_t port) {
    auto s = velto::gdb::Socket::Connect("127.0.0.1", port, Millis(2000));
    if (!s)
        return std::nullopt;
    RawGdb g;
    g.socket_ = std::move(*s);
    return g;
}

bool RawGdb::Send(std::string_view bytes) {
    return socket_.SendAll(bytes, Millis(2000)).ok();
}

std::optional<WireEvent> RawGdb::Next(Millis timeout) {
    // One deadline for the whole wait: bytes that complete no event do not extend it.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[4096];
    // One receive can bring several packets. Those left in the decoder are returned by later calls
    // without reading the socket.
    while (!decoder_.HasEvent()) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return std::nullopt;
        auto n = socket_.ReceiveSome(buf, left);
        if (!n)
            return std::nullopt;
        decoder_.Feed(std::span<const uint8_t>(buf, *n));
    }
    return decoder_.Next();
}

// The timeout applies to each event, so skipped acknowledgements start it anew. nullopt means a
// time-out or a failed receive alike.
std::optional<std::string> RawGdb::Reply(Millis timeout) {
    for (;;) {
        auto ev = Next(timeout);
        if (!ev)
            return std::nullopt;
        if (ev->kind == WireEvent::Kind::kPacket) {
            Send("+");
            return ev->payload;
        }
    }
}

// Returns the first packet to come, which may be console output ('O'); the packets after it are
// left for Reply.
std::optional<std::string> RawGdb::Ask(std::string_view payload, Millis timeout) {
    if (!SendPacket(payload))
        return std::nullopt;
    return Reply(timeout);
}

// Bytes that still arrive are dropped without reaching the decoder, so packets wanted by the test
// must be read before this call.
bool RawGdb::ClosedWithin(Millis timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    uint8_t buf[256];
    for (;;) {
        auto left = std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        auto n = socket_.ReceiveSome(buf, left);
        // An error other than a time-out counts as the connection's end.
        if (!n)
            return n.error().code != velto::Errc::kTimeout;
    }
}

void ProxyTest::SetUp() {
    fakegdb::AddCortexMDescription(upstream.target());
    // The CPU runs a task (thread mode, the Thumb bit set): 'g' says so.
    upstream.target().registers.back() = 0x01000000;
    upstream.target().MapPattern(0x20000000, 0x1000);

    kernel.list.tasks = {
        {0x20000100, "Main", "Executing", "100", "120 / 512 @ 0x20000800"},
        {0x20000200, "Worker", "Waiting (event)", "50", "64 / 256 @ 0x20000a00"},
        {0x20000300, "<Log & Co>", "Ready", "10", "N/A @ 0x20000c00"},
    };
    // Main runs, and only Worker gets saved registers below; Registers fails for the other two
    // tasks unless a test adds theirs.
    kernel.list.current = 0x20000100;
    auto& w = kernel.saved[0x20000200];
    // A different value in each register, so that a mixed-up order shows: R4 holds 0xA4.
    for (int i = 0; i <= 12; ++i)
        w[std::string("R").append(std::to_string(i))] = 0xA0 + static_cast<uint32_t>(i);
    w["SP"] = 0x20000A48;
    w["LR"] = 0x00000401;
    w["PC"] = 0x00000500;
    // XPSR missing: the frame does not hold it.

    options.upstream = velto::proxy::ServerAt({"127.0.0.1", upstream.port()});
    // Port 0 lets the system choose a free one; Start reads it back from the proxy.
    options.listenPort = 0;
    // Generous bounds for a loaded machine (a test that passes never waits
    // them out); the tests of the time-outs set their own, short ones.
    options.client.connectTimeout = Millis(10000);
    options.client.replyTimeout = Millis(10000);
    options.client.haltTimeout = Millis(10000);
    options.packetTimeout = Millis(10000);
    options.sendTimeout = Millis(10000);
}

void ProxyTest::Start() {
    velto::proxy::ProviderFactory factory;
    if (withProvider) {
        factory = FakeFactory(kernel);
    } else {
        // A factory that fails gives the session without kernel awareness, where the CPU is the
        // only thread.
        factory = [](velto::MemorySource&)
            -> velto::Result<std::unique_ptr<velto::proxy::ThreadProvider>> {
            return velto::MakeError(velto::Errc::kUnsupported, "no kernel found");
        };
    }
    auto p = velto::proxy::Proxy::Listen(options, factory, [this](const std::string& line) {
        {
            std::lock_guard lock(logMutex_);
            log_.push_back(line);
        }
        // Notified after the lock is released, so a woken AwaitLogged can take the mutex at once.
        logged_.notify_all();
    });
    // On failure this leaves Start but not the test body; no thread has started, so TearDown has
    // nothing to join.
    ASSERT_TRUE(p.ok()) << p.error().message;
    // The proxy must be in its final place before the thread starts, since Serve runs on this
    // member until TearDown joins.
    proxy_.emplace(std::move(*p));
    port = proxy_->port();
    thread_ = std::thread([this] { proxy_->Serve(stop_); });
}

// May run twice, as when a test calls it to stop the proxy early: after the join the thread is no
// longer joinable. The join must come before the members the thread uses are destroyed.
void ProxyTest::TearDown() {
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

RawGdb ProxyTest::Gdb() {
    auto g = RawGdb::Connect(port);
    if (!g) {
        // ASSERT macros need a void function, so the failure is recorded and an unconnected RawGdb
        // returned.
        ADD_FAILURE() << "cannot connect to the proxy";
        return {};
    }
    return std::move(*g);
}

bool ProxyTest::AwaitLogged(std::string_view text, Millis timeout) {
    std::unique_lock lock(logMutex_);
    return logged_.wait_for(lock, timeout, [&] {
        // Searches the log from its start, so a line logged before the call, even in an earlier
        // session of the test, ends the wait at once.
        for (const auto& line : log_) {
            if (line.find(text) != std::string::npos)
                return true;
        }
        return false;
    });
}

std::vector<std::string> ProxyTest::Log() {
    std::lock_guard lock(logMutex_);
    // Returned as a copy, which the caller can walk while the proxy's thread goes on logging.
    return log_;
}

}  // namespace proxytest
