// SPDX-License-Identifier: Apache-2.0
#include "host/live/live_target.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "host/core_registers.h"
#include "host/dwarf_symbols.h"
#include "host/elf_file.h"
#include "host/text.h"

namespace velto::live {
namespace {

// "s<k>", k 0 to 63: a single-precision register, which a description with
// double registers only (QEMU's VFP description) holds as half of d<k/2>.
std::optional<unsigned> SingleIndex(std::string_view name) {
    if (name.size() < 2 || (name[0] != 's' && name[0] != 'S')) {
        return std::nullopt;
    }
    const std::optional<unsigned> k = ParseInteger<unsigned>(name.substr(1));
    // s0 passes, but a leading zero as in "s01" is refused, so each register has one spelling.
    // Names such as "sp" also begin with s and drop out because the rest is no number.
    if (!k || *k > 63 || (name.size() > 2 && name[1] == '0')) {
        return std::nullopt;
    }
    return k;
}

}  // namespace

// cache_ is built on the member client_, not on the parameter, which has been moved from by then.
// The class must therefore keep client_ declared before cache_.
LiveTarget::LiveTarget(std::unique_ptr<SymbolSource> symbols, gdb::Client client,
                       const gdb::CacheOptions& cache)
    : symbols_(std::move(symbols)), client_(std::move(client)), cache_(client_, cache) {}

std::unique_ptr<LiveTarget> LiveTarget::Attach(std::unique_ptr<SymbolSource> symbols,
                                               gdb::Client client, const gdb::CacheOptions& cache) {
    // Uses new directly because the constructor is private and std::make_unique could not call it.
    return std::unique_ptr<LiveTarget>(
        new LiveTarget(std::move(symbols), std::move(client), cache));
}

Result<std::unique_ptr<LiveTarget>> LiveTarget::Connect(std::unique_ptr<SymbolSource> symbols,
                                                        const Endpoint& endpoint,
                                                        const LiveOptions& options) {
    // The deadline is fixed before the first attempt. With connectRetry 0 it has passed by the
    // time that attempt fails, so there is exactly one try.
    const auto deadline = std::chrono::steady_clock::now() + options.connectRetry;
    for (;;) {
        auto client = gdb::Client::Connect(endpoint.host, endpoint.port, options.client);
        if (client) {
            // The symbols are moved only once a connection exists, so failed rounds leave them
            // intact for the next.
            return Attach(std::move(symbols), std::move(*client), options.cache);
        }
        // Only a connect error is worth another round; other errors end the loop at once. Either
        // way the caller gets kConnect, with the client's message and the endpoint in the text.
        if (client.error().code != Errc::kConnect || std::chrono::steady_clock::now() >= deadline) {
            return MakeError(Errc::kConnect, fmt::format("GDB server {}:{}: {}", endpoint.host,
                                                         endpoint.port, client.error().message));
        }
        // If each attempt is refused at once, a connectRetry of 200 ms gives about five tries.
        std::this_thread::sleep_for(gdb::Millis(50));
    }
}

Result<std::unique_ptr<SymbolSource>> LoadProgramSymbols(const std::filesystem::path& elf) {
    auto file = ElfFile::Open(elf);
    if (!file) {
        return file.error();
    }
    auto symbols = DwarfSymbols::Load(*file);
    if (!symbols) {
        return symbols.error();
    }
    // A program can load without error and still lack debug information, so this is checked
    // separately and reported as an input error.
    if (!(*symbols)->HasDebugInfo()) {
        return MakeError(
            Errc::kInput,
            fmt::format("'{}' has no debug information (build it with -g)", elf.string()));
    }
    return std::unique_ptr<SymbolSource>(std::move(*symbols));
}

Result<std::unique_ptr<LiveTarget>> LiveTarget::Open(const std::filesystem::path& elf,
                                                     const Endpoint& endpoint,
                                                     const LiveOptions& options) {
    // Symbols come first, so an unusable program file is reported before any connection to the
    // target is made.
    auto symbols = LoadProgramSymbols(elf);
    if (!symbols) {
        return symbols.error();
    }
    return Connect(std::move(*symbols), endpoint, options);
}

Status LiveTarget::Halt() {
    if (auto halted = client_.EnsureHalted(); !halted) {
        return halted.error();
    }
    return {};
}

Status LiveTarget::Resume() {
    // A target already running counts as success and gets no second continue request.
    if (client_.state() == gdb::TargetState::kRunning) {
        return {};
    }
    if (auto resumed = client_.Continue(); !resumed) {
        return resumed.error();
    }
    return {};
}

Result<std::vector<CpuRegister>> LiveTarget::CpuRegisters() {
    auto all = client_.ReadAllRegisters();
    if (!all) {
        return all.error();
    }
    std::vector<CpuRegister> registers;
    // Walks the description, not the values read, so each described register gets an entry in that
    // order, with an empty value when it cannot be had.
    for (const gdb::RegisterInfo& info : client_.description().registers) {
        CpuRegister reg{info.name, info.regnum, std::nullopt};
        const auto found = std::find_if(all->begin(), all->end(), [&](const gdb::RegisterValue& v) {
            return v.regnum == info.regnum;
        });
        if (found != all->end() && found->available()) {
            reg.value = found->AsU64();
        } else {
            // Registers beyond the 'g' block (QEMU's FPU registers) come one
            // by one with 'p'.
            auto one = client_.ReadRegister(info.regnum);
            if (one && one->available()) {
                reg.value = one->AsU64();
            } else if (!one && !client_.connected()) {
                return one.error();
            }
        }
        registers.push_back(std::move(reg));
    }
    return registers;
}

Result<std::vector<std::optional<uint32_t>>> LiveTarget::CpuRegisters(
    std::span<const std::string> names) {
    auto all = client_.ReadAllRegisters();
    if (!all) {
        return all.error();
    }
    const gdb::TargetDescription& description = client_.description();
    std::vector<std::optional<uint32_t>> values;
    // Each name adds exactly one entry, empty if need be, so the results line up with the names.
    // StepToThreadMode relies on this when it takes front and back.
    for (const std::string& name : names) {
        const gdb::RegisterInfo* info = description.Find(name);
        // The other core name is tried only when the description does not know the name as given.
        if (const std::string_view other = OtherCoreName(ToLower(name));
            info == nullptr && !other.empty()) {
            info = description.Find(other);
        }
        unsigned shift = 0;  // of the wanted half in a double register
        if (info == nullptr) {
            if (const auto k = SingleIndex(name)) {
                // For s5, 5 / 2 picks d2 and the odd index sets the shift to 32, its upper half;
                // s4 is the lower half of d2 with shift 0.
                info = description.Find(fmt::format("d{}", *k / 2));
                shift = (*k % 2) * 32;
                // Without a 64-bit register there is no upper half to take, so the name is treated
                // as unknown.
                if (info != nullptr && info->bitsize != 64) {
                    info = nullptr;
                }
            }
        }
        if (info == nullptr) {
            values.emplace_back();
            continue;
        }
        // For registers found by name the shift is 0, so the cast simply keeps the low 32 bits.
        const auto wanted = [shift](const gdb::RegisterValue& v) {
            return static_cast<uint32_t>(v.AsU64() >> shift);
        };
        const auto found = std::find_if(all->begin(), all->end(), [&](const gdb::RegisterValue& v) {
            return v.regnum == info->regnum;
        });
        if (found != all->end() && found->available()) {
            values.emplace_back(wanted(*found));
            continue;
        }
        auto one = client_.ReadRegister(info->regnum);
        if (one && one->available()) {
            values.emplace_back(wanted(*one));
        } else if (!one && !client_.connected()) {
            return one.error();
        } else {
            values.emplace_back();
        }
    }
    return values;
}

Result<int> StepToThreadMode(LiveTarget& target, int maxSteps, int maxRetries) {
    const gdb::TargetDescription& description = target.Client().description();
    // The presence of xpsr selects the M-profile test; otherwise cpsr must exist, as nothing else
    // here tells the CPU's mode.
    const bool mProfile = description.Find("xpsr") != nullptr;
    if (!mProfile && description.Find("cpsr") == nullptr) {
        return MakeError(Errc::kIo, "the target description has neither xpsr nor cpsr");
    }
    // The status register comes first and pc second; the loop below reads them as front and back.
    const std::vector<std::string> names = {mProfile ? "xpsr" : "cpsr", "pc"};
    uint32_t last = 0, pc = 0;
    int total = 0;
    // Round 0 halts without resuming first, so there are maxRetries + 1 halts: the defaults allow
    // 21 halts of up to 300 steps each.
    for (int retry = 0; retry <= maxRetries; ++retry) {
        if (retry > 0) {
            // A long handler (the kernel's once-a-second bookkeeping) costs
            // more steps than a short run and a fresh halt.
            if (auto resumed = target.Resume(); !resumed) {
                return resumed.error();
            }
            // The run time varies from 2 to 6 ms (retry 1 gives 3 ms, retry 5 gives 2 ms), so
            // successive halts do not all follow the same interval.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + retry % 5));
        }
        if (auto halted = target.Halt(); !halted) {
            return halted.error();
        }
        // The state is tested before each step, so a CPU already in task code costs no step, and
        // the state after the last allowed step is still examined.
        for (int steps = 0;; ++steps) {
            auto status = target.CpuRegisters(names);
            if (!status) {
                return status.error();
            }
            if (!status->front()) {
                return MakeError(Errc::kIo,
                                 fmt::format("the stub does not deliver {}", names.front()));
            }
            last = *status->front();
            // pc serves only the final message, so a missing value becomes 0 rather than an error;
            // a missing status register does end the search.
            pc = status->back().value_or(0);
            constexpr uint32_t kIrqMasked = 0x80;
            // On M-profile the low nine bits hold the exception number: 0x0100000F is exception
            // 15, so still a handler. Otherwise the low five bits are the mode: 0x6000001F is
            // system mode with IRQs enabled and counts as task code, while 0x6000009F has them
            // masked and does not.
            const bool taskCode = mProfile ? (last & 0x1FF) == 0
                                           : ((last & 0x1F) == 0x10 || (last & 0x1F) == 0x1F) &&
                                                 (last & kIrqMasked) == 0;
            if (taskCode) {
                return total;
            }
            // Leaves only the stepping loop; the next retry then lets the target run before
            // halting it again.
            if (steps == maxSteps) {
                break;
            }
            if (auto stepped = target.Client().Step(); !stepped) {
                return stepped.error();
            }
            // Counts across all retries, so the result is the total number of steps, not those
            // since the last halt.
            ++total;
        }
    }
    // last and pc still hold the final sample taken, so the message shows where the CPU was stuck.
    return MakeError(
        Errc::kIo,
        fmt::format("the CPU was still in a handler after {} halts of up to {} steps ({} 0x{:08X}, "
                    "pc 0x{:08X})",
                    maxRetries + 1, maxSteps, names.front(), last, pc));
}

}  // namespace velto::live
