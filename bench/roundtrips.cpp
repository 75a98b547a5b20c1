// SPDX-License-Identifier: Apache-2.0
// Round trips over the GDB remote protocol that one refresh costs: a
// task-window update plus the registers of every task, against the test
// kernel under QEMU, through the host's memory cache and straight through
// the client. Next to them the minimum: the fewest maximal 'm' packets that
// the bytes the plug-in used would need (from a log of its reads).
//
//   velto_roundtrips --firmware-dir DIR [--demo-dir DIR] [--json OUT]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/kernel_image.h"
#include "discovery/discovery.h"
#include "entry/entries.h"
#include "host/dwarf_symbols.h"
#include "host/elf_file.h"
#include "host/gdb/client.h"
#include "host/gdb/memory_cache.h"
#include "host/host_session.h"
#include "plugin/state.h"
#include "regs/regs.h"
#include "tasks/tasks.h"

// Starts each firmware in QEMU, lets it run briefly, halts it and measures the same refresh twice:
// straight through the GDB client and through a fresh memory cache. LinkMemory sits between
// plug-in and link, so its source can be switched while it logs the bytes delivered. The log of
// the uncached run gives the minimum packet count, and a case counts only if both runs showed the
// same window and registers. The plug-in's state is global, so cases run one after another. main
// collects the cases, prints a line for each success and can write all results as JSON.
extern char** environ;

namespace bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// QEMU started by this tool; stopped (only this process) when it goes.
class Qemu {
  public:
    // args must hold at least the program name. The argv pointers refer to the caller's strings,
    // which therefore have to stay unchanged until the spawn returns.
    static std::optional<Qemu> Start(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const std::string& a : args) {
            argv.push_back(const_cast<char*>(a.c_str()));
        }
        argv.push_back(nullptr);
        // All strings are in place before any pointer is taken: growing the vector can move them
        // and leave earlier pointers dangling.
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            env.emplace_back(*e);
        }
        env.emplace_back("QEMU_AUDIO_DRV=none");
        std::vector<char*> envp;
        for (std::string& e : env) {
            envp.push_back(e.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // QEMU's own output would otherwise mix with the result table and the error messages.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        // The program is looked up in PATH. The error comes back as the return value, not in
        // errno. Zero says only that the process was started; whether its GDB port opens shows in
        // Measure's connect loop.
        const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) {
            return std::nullopt;
        }
        return Qemu(pid);
    }
    // The source is left with pid 0, so just one object stops the process when Start's result is
    // moved into the optional.
    Qemu(Qemu&& other) noexcept : pid_(std::exchange(other.pid_, 0)) {}
    Qemu& operator=(Qemu&&) = delete;
    ~Qemu() {
        // A moved-from object must not reach kill, since pid 0 would signal this tool's whole
        // process group.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            // Reaps the child, so no zombie stays behind and the next case starts after this QEMU
            // has ended.
            waitpid(pid_, &status, 0);
        }
    }

  private:
    explicit Qemu(pid_t pid) : pid_(pid) {}
    pid_t pid_;
};

// Binding to port 0 makes the system choose a port, which getsockname then reads back. The socket
// is closed again so that QEMU can bind the number. Returns 0 if a step fails.
uint16_t FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    uint16_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    if (fd >= 0) {
        close(fd);
    }
    return port;
}

// The host's memory over the link, logging what the plug-in read.
class LinkMemory final : public velto::MemorySource {
  public:
    // The source is not owned. It must be set before the first Read and live as long as it is in
    // use.
    void Use(velto::MemorySource* source) { source_ = source; }
    std::vector<velto::ByteRange>& log() { return log_; }
    uint64_t errors() const { return errors_; }

    velto::Result<size_t> Read(uint32_t address, std::span<uint8_t> out) override {
        auto got = source_->Read(address, out);
        if (!got) {
            ++errors_;
            return got;
        }
        // Logs what was delivered, not what was asked: a request for 64 bytes that yields 16
        // counts as 16. Failed reads only raise errors_, which is never reset and so covers the
        // attach as well.
        if (*got != 0) {
            log_.push_back({address, static_cast<uint32_t>(*got)});
        }
        return got;
    }

  private:
    velto::MemorySource* source_ = nullptr;
    std::vector<velto::ByteRange> log_;
    uint64_t errors_ = 0;
};

// Measure compares tasks, window and registers between the two runs; the other fields are the
// costs, which are expected to differ.
struct Refresh {
    uint64_t roundTrips = 0;
    uint64_t memoryPackets = 0;
    uint64_t memoryBytes = 0;
    double ms = 0;
    int tasks = 0;
    std::vector<std::vector<std::string>> window;  // what the window showed
    std::vector<uint32_t> registers;               // values and status of every task
};

// A port without an entry in kPortCases gives an empty list and a count of 0, so a refresh then
// asks for no registers.
const char* RegisterList(uint32_t portId, int* count) {
    for (int i = 0; i < kPortCaseCount; ++i) {
        if (kPortCases[i].portId == portId) {
            *count = kPortCases[i].registerCount;
            return kPortCases[i].registers;
        }
    }
    *count = 0;
    return "";
}

// Takes a copy because it sorts. covered is the end of the bytes counted so far, so overlaps count
// once: 8 bytes at 0x100 and 8 at 0x104 give 8 + 4 = 12. 64-bit ends let a range reach the top of
// the address space without wrapping.
uint64_t DistinctBytes(std::vector<velto::ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    uint64_t total = 0, covered = 0;
    for (const auto& r : ranges) {
        const uint64_t from = std::max<uint64_t>(r.address, covered);
        const uint64_t to = uint64_t{r.address} + r.size;
        if (to > from) {
            total += to - from;
            covered = to;
        }
    }
    return total;
}

// One refresh as a debugger makes it at a stop.
Refresh RunRefresh(velto::gdb::Client& client, velto::HostSession& session) {
    // The client's counters run on from connect and attach, so they restart here to cover this
    // refresh alone.
    client.ResetStats();
    const auto start = Clock::now();
    // The update comes first, as at a real stop; the thread queries then ask about the tasks.
    RTOS_OnStateChange(0);
    Refresh r;
    r.tasks = RTOS_GetNumThreads();
    int count = 0;
    const char* names = RegisterList(pluginState.portId, &count);
    std::vector<uint32_t> values(static_cast<std::size_t>(count));
    std::vector<uint8_t> status(values.size());
    for (int i = 0; i < r.tasks; ++i) {
        THREAD_INFO info{};
        RTOS_GetThreadInfo(i, &info);
        RTOS_GetThreadRegs(info.id, nullptr, values.data(), status.data(), names, count);
        // Values and status go in task by task, so comparing two runs also catches a register that
        // was readable in just one of them.
        r.registers.insert(r.registers.end(), values.begin(), values.end());
        r.registers.insert(r.registers.end(), status.begin(), status.end());
    }
    // The clock stops before the statistics and the window are copied, which are no part of a
    // refresh.
    r.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    r.roundTrips = client.stats().roundTrips;
    r.memoryPackets = client.stats().memoryPackets;
    r.memoryBytes = client.stats().memoryBytes;
    for (const auto& row : session.Window().Rows()) {
        r.window.push_back(row.cells);
    }
    return r;
}

// qemuArgs begins with the program itself, because Start runs the first element.
struct Case {
    std::string name;
    fs::path elf;
    std::vector<std::string> qemuArgs;  // before -kernel
};

std::string traceDir;  // when set, the reads of each uncached refresh go to <dir>/<case>.reads

// Returns the figures of one firmware, or nothing with the reason in error. QEMU is stopped on
// every return path by the destructor of the local object.
std::optional<nlohmann::json> Measure(const Case& c, std::string& error) {
    auto elf = velto::ElfFile::Open(c.elf);
    if (!elf) {
        error = elf.error().message;
        return std::nullopt;
    }
    auto symbols = velto::DwarfSymbols::Load(*elf);
    if (!symbols) {
        error = symbols.error().message;
        return std::nullopt;
    }
    const uint16_t port = FreePort();
    std::vector<std::string> args = c.qemuArgs;
    // -S keeps the CPU stopped until Continue below, so no code runs before the client is
    // connected.
    args.insert(args.end(),
                {"-kernel", c.elf.string(), "-S", "-gdb", "tcp:127.0.0.1:" + std::to_string(port)});
    auto qemu = Qemu::Start(args);
    if (!qemu) {
        error = "cannot start " + args[0];
        return std::nullopt;
    }
    std::optional<velto::gdb::Client> client;
    // QEMU needs a moment after the spawn to open its port. 50 attempts with pauses of 100 ms
    // allow for about 5 seconds.
    for (int attempt = 0; attempt < 50 && !client; ++attempt) {
        auto connected = velto::gdb::Client::Connect("127.0.0.1", port);
        if (connected) {
            client.emplace(std::move(*connected));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!client) {
        error = "cannot connect to QEMU";
        return std::nullopt;
    }
    // Let every task start and block, then stop.
    if (!client->Continue()) {
        error = "cannot resume the target";
        return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (!client->EnsureHalted()) {
        error = "cannot halt the target";
        return std::nullopt;
    }

    auto memory = std::make_unique<LinkMemory>();
    // The target takes over the unique_ptr, but the object stays where it is, so this reference
    // keeps working for switching the source and reading the log.
    LinkMemory& link = *memory;
    link.Use(&*client);
    velto::BasicTarget target(std::move(*symbols), std::move(memory));
    velto::HostSession session(target);
    PLUGIN_SetAPI(&session.Api());
    RTOS_Init();
    RTOS_Attach();

    // Drops the reads made by the attach, which are not part of a refresh.
    link.log().clear();
    const Refresh uncached = RunRefresh(*client, session);
    // Must be a copy, since the log is cleared for the cached run while the minimum is still to be
    // computed from these reads.
    const std::vector<velto::ByteRange> used = link.log();
    if (!traceDir.empty()) {
        std::string file = c.name;
        // "demo cm3-v42200" becomes demo-cm3-v42200.reads.
        std::replace(file.begin(), file.end(), ' ', '-');
        std::ofstream trace(fs::path(traceDir) / (file + ".reads"));
        for (const auto& r : used) {
            // One read per line, address in hexadecimal and size in decimal, such as "0x20000100
            // 64".
            trace << std::hex << "0x" << r.address << " " << std::dec << r.size << "\n";
        }
    }

    // Built after the uncached run and empty at first, so the cached run has to fetch its data
    // over the link and gains only from reuse within one refresh.
    velto::gdb::MemoryCache cache(*client);
    link.Use(&cache);
    link.log().clear();
    const Refresh cached = RunRefresh(*client, session);
    // The cache is destroyed before the target that owns link, so link must not keep pointing at
    // it.
    link.Use(&*client);

    // Without the test for zero tasks, two empty refreshes would compare equal and pass. Any
    // failed read also voids the case, because its bytes would be missing from the log and make
    // the minimum too low.
    if (uncached.tasks == 0 || cached.tasks != uncached.tasks || cached.window != uncached.window ||
        cached.registers != uncached.registers || link.errors() != 0) {
        error = "the cached refresh does not show what the uncached one showed";
        return std::nullopt;
    }
    const uint64_t minimum = velto::gdb::MinimalPacketCount(used, client->memoryChunk());
    // bytes_used counts overlapping reads once, while plugin_reads counts every logged read. The
    // port is taken from the plug-in's state, so this object has to be filled before the reset
    // below.
    nlohmann::json run = {
        {"firmware", c.name},
        {"tasks", uncached.tasks},
        {"port", pluginState.portId},
        {"chunk", client->memoryChunk()},
        {"minimum", minimum},
        {"cached", cached.roundTrips},
        {"cached_memory_packets", cached.memoryPackets},
        {"uncached", uncached.roundTrips},
        {"uncached_memory_packets", uncached.memoryPackets},
        {"bytes_used", DistinctBytes(used)},
        {"plugin_reads", used.size()},
        {"bytes_fetched_cached", cached.memoryBytes},
        {"ms_cached", cached.ms},
        {"ms_uncached", uncached.ms},
    };
    RTOS_Init();
    return run;
}

// Names other than cm3 and cm4f get versatilepb, which in main means arm926. Measure adds the
// kernel and GDB options.
std::vector<std::string> BenchQemuArgs(const std::string& port) {
    const char* machine = port == "cm3"    ? "mps2-an385"
                          : port == "cm4f" ? "mps2-an386"
                                           : "versatilepb";
    return {"qemu-system-arm", "-M", machine, "-nographic", "-monitor", "none", "-serial", "none"};
}

}  // namespace
}  // namespace bench

// Exits with 1 if no firmware is found or any case fails, otherwise with 0.
int main(int argc, char** argv) {
    using namespace bench;
    CLI::App app{"Round trips of a refresh over the GDB remote protocol"};
    std::string firmwareDir, demoDir, jsonOut;
    app.add_option("--firmware-dir", firmwareDir, "benchmark firmware (bench-<port>-<n>.elf)")
        ->required();
    app.add_option("--demo-dir", demoDir, "test kernel build (<variant>.elf and .json)");
    app.add_option("--json", jsonOut, "write the results here");
    app.add_option("--trace-dir", traceDir, "write the plug-in's reads of each case here");
    // Returns from main by itself on a bad command line or after printing the help.
    CLI11_PARSE(app, argc, argv);

    std::vector<Case> cases;
    for (const std::string port : {"cm3", "cm4f", "arm926"}) {
        for (int n : {8, 32, 100}) {
            const std::string name = "bench-" + port + "-" + std::to_string(n);
            const fs::path elf = fs::path(firmwareDir) / (name + ".elf");
            // Firmware that was not built is left out without counting as a failure.
            if (fs::exists(elf)) {
                cases.push_back({name, elf, BenchQemuArgs(port)});
            }
        }
    }
    if (!demoDir.empty()) {
        for (const char* variant : {"cm3-v42200", "cm4f-v42200", "arm926-v38802"}) {
            const fs::path json = fs::path(demoDir) / (std::string(variant) + ".json");
            if (!fs::exists(json)) {
                continue;
            }
            std::ifstream in(json);
            // With exceptions switched off, malformed JSON yields a discarded value, and the
            // variant is skipped like one without QEMU arguments.
            const auto truth = nlohmann::json::parse(in, nullptr, false);
            if (truth.is_discarded() || !truth.contains("qemu_args")) {
                continue;
            }
            // The JSON list holds only the arguments, so the program name has to be put in front.
            std::vector<std::string> args = {"qemu-system-arm"};
            for (const auto& a : truth["qemu_args"]) {
                args.push_back(a.get<std::string>());
            }
            cases.push_back({std::string("demo ") + variant,
                             fs::path(demoDir) / (std::string(variant) + ".elf"), args});
        }
    }
    if (cases.empty()) {
        std::fprintf(stderr, "velto_roundtrips: no firmware found in %s\n", firmwareDir.c_str());
        return 1;
    }

    nlohmann::json runs = nlohmann::json::array();
    int failures = 0;
    for (const Case& c : cases) {
        std::string error;
        auto run = Measure(c, error);
        if (!run) {
            std::fprintf(stderr, "velto_roundtrips: %s: %s\n", c.name.c_str(), error.c_str());
            // One failing case does not stop the others; their results are still printed and
            // written, and the exit code reports the failure.
            ++failures;
            continue;
        }
        std::printf("%-20s tasks %3d  minimum %4llu  cached %4llu  uncached %5llu\n",
                    c.name.c_str(), (*run)["tasks"].get<int>(),
                    static_cast<unsigned long long>((*run)["minimum"].get<uint64_t>()),
                    static_cast<unsigned long long>((*run)["cached"].get<uint64_t>()),
                    static_cast<unsigned long long>((*run)["uncached"].get<uint64_t>()));
        runs.push_back(*run);
    }
    if (!jsonOut.empty()) {
        nlohmann::json out = {
            {"description",
             "One refresh at a stop: `RTOS_OnStateChange(0)`, then `RTOS_GetNumThreads`, and "
             "for every task `RTOS_GetThreadInfo` and `RTOS_GetThreadRegs` with the core "
             "registers (on Cortex-M4F also S0–S31 and FPSCR), against QEMU's gdbstub on "
             "loopback. *cached*: through a fresh `MemoryCache` (as after the target "
             "resumed and stopped); *uncached*: every read straight through the client. "
             "*minimum*: the fewest 'm' packets of at most the stub's maximum size that cover "
             "every byte the plug-in read. A round trip is one request answered; the cache "
             "sends the packets of one read pipelined, so it needs fewer round trips than "
             "packets. The benchmark firmware (`bench/firmware/`) keeps task structures, "
             "names and 4 KiB stacks in arrays and links its tasks in descending addresses; "
             "the demo firmware has 8 tasks with 1 KiB stacks next to their task structures "
             "and names in flash."},
            {"runs", runs},
        };
        std::ofstream(jsonOut) << out.dump(2) << "\n";
    }
    return failures == 0 ? 0 : 1;
}
