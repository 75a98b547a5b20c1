// SPDX-License-Identifier: Apache-2.0
// A running target reached over the GDB remote protocol: symbols and types
// from the program's DWARF (as for post-mortem inspection), memory through a
// gdb::Client and its block cache. Reads halt the target first; the cache is
// dropped whenever the target resumes, steps or is written.
#ifndef VELTO_HOST_LIVE_LIVE_TARGET_H
#define VELTO_HOST_LIVE_LIVE_TARGET_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/gdb/client.h"
#include "host/gdb/memory_cache.h"
#include "host/result.h"
#include "host/target.h"

namespace velto::live {

// Where a GDB server listens (gdb::ParseEndpoint reads it from text).
using gdb::Endpoint;

// The symbols and types of a program with debug information.
Result<std::unique_ptr<SymbolSource>> LoadProgramSymbols(const std::filesystem::path& elf);

struct LiveOptions {
    gdb::ClientOptions client;
    gdb::CacheOptions cache;
    // How long Open/Connect keep retrying a refused connection (a server
    // that is still starting); 0 tries once.
    gdb::Millis connectRetry{0};
};

// One register of the CPU, as the target description names it.
struct CpuRegister {
    std::string name;
    uint32_t regnum = 0;
    std::optional<uint64_t> value;  // none: the stub reported it unavailable
};

class LiveTarget final : public Target {
  public:
    // Loads the program's symbols (it must carry debug information) and
    // connects to the GDB server.
    static Result<std::unique_ptr<LiveTarget>> Open(const std::filesystem::path& elf,
                                                    const Endpoint& endpoint,
                                                    const LiveOptions& options = {});
    // Takes over a connected client.
    static std::unique_ptr<LiveTarget> Attach(std::unique_ptr<SymbolSource> symbols,
                                              gdb::Client client,
                                              const gdb::CacheOptions& cache = {});
    // Connects with symbols already at hand.
    static Result<std::unique_ptr<LiveTarget>> Connect(std::unique_ptr<SymbolSource> symbols,
                                                       const Endpoint& endpoint,
                                                       const LiveOptions& options = {});

    LiveTarget(const LiveTarget&) = delete;
    LiveTarget& operator=(const LiveTarget&) = delete;

    const SymbolSource& Symbols() const override { return *symbols_; }
    // Memory comes through the cache in front of the client.
    MemorySource& Memory() override { return cache_; }

    gdb::Client& Client() { return client_; }

    // Run control. Resume drops the cache (through the client's generation).
    Status Halt();
    Status Resume();
    bool Running() const { return client_.state() == gdb::TargetState::kRunning; }

    // Every register of the target description, in its order ('g'), halting
    // the target first.
    Result<std::vector<CpuRegister>> CpuRegisters();
    // The named registers (case-insensitive, "r13"/"r14"/"r15" also as
    // "sp"/"lr"/"pc" and the other way round; "s<k>" as half of "d<k/2>"
    // when the description has double registers only); none for a name the
    // description lacks or a register the stub does not deliver.
    Result<std::vector<std::optional<uint32_t>>> CpuRegisters(std::span<const std::string> names);

  private:
    LiveTarget(std::unique_ptr<SymbolSource> symbols, gdb::Client client,
               const gdb::CacheOptions& cache);

    std::unique_ptr<SymbolSource> symbols_;
    gdb::Client client_;
    gdb::MemoryCache cache_;
};

// Brings the CPU to a halt in task code: thread mode on M-profile cores
// (IPSR 0), user or system mode with IRQs enabled on the others (the ARM
// port's IRQ exit and task switch run in system mode with IRQs masked,
// on the way to the next task). A halt often lands in an
// exception handler; the CPU is then stepped (QEMU steps with interrupts
// masked) up to maxSteps times, and if that does not leave the handler it
// runs for a few milliseconds and is halted again, up to maxRetries times.
// Returns the number of steps taken.
Result<int> StepToThreadMode(LiveTarget& target, int maxSteps = 300, int maxRetries = 20);

}  // namespace velto::live

#endif
