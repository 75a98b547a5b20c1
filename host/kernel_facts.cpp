// SPDX-License-Identifier: Apache-2.0
#include "host/kernel_facts.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "host/expression.h"

namespace velto {
namespace {

// The symbols the plug-in looks up, in the order of its discovery.
constexpr std::string_view kSymbols[] = {
    "OS_ChangeTask_VFP", "OS_ChangeTask_STD", "OS_ChangeTask", "OS_Switch",
    "OS_Switch_End",     "OS_Global",         "OS_pTask",      "OS_pActiveTask",
    "OS_pCurrentTask",   "OS_Time",           "OS_Version",
};

// The port probes, in the order the plug-in tries them.
struct Probe {
    std::string_view symbol;
    std::string_view port;
};
// Port returns at the first symbol found, so this order decides when a program has several of
// them.
constexpr Probe kPorts[] = {
    {"OS_SwitchAfterISR_CortexM4F", "Cortex-M4F"},
    {"OS_SwitchAfterISR_CortexM3", "Cortex-M3"},
    {"OS_SwitchAfterISR_CortexM", "Cortex-M"},
    {"OS_SwitchAfterISR_ARM", "ARM"},
};

// Also the order in which Layout prints the members, whatever their offsets are.
constexpr std::string_view kMembers[] = {
    "pNext",          "pPrev",     "pStack",    "Timeout",   "Stat",
    "Priority",       "Events",    "EventMask", "Name",      "NumActivations",
    "NumPreemptions", "StackSize", "pStackBot", "ExecTotal", "ExecLast",
    "Load",           "Id",
};

// Sorts the names into two lists in one pass: those found get a line each, the others share one
// closing line, which is left out when nothing is absent. A 4-byte OS_Time at 0x20000010 prints as
// that address followed by "(4 bytes)".
std::string Symbols(const SymbolSource& symbols) {
    std::string found, absent;
    for (std::string_view name : kSymbols) {
        if (auto at = symbols.Global(name))
            found += fmt::format("  {:<16} 0x{:08X} ({} bytes)\n", name, at->value, at->size);
        else
            absent += (absent.empty() ? "" : ", ") + std::string(name);
    }
    return "Kernel symbols:\n" + found + (absent.empty() ? "" : "  absent: " + absent + "\n");
}

std::string Port(const SymbolSource& symbols) {
    for (const Probe& probe : kPorts) {
        if (auto at = symbols.Global(probe.symbol))
            return fmt::format("Port: {} ({} at 0x{:08X})\n", probe.port, probe.symbol, at->value);
    }
    return "Port: unknown (no OS_SwitchAfterISR_* symbol); the plug-in assumes ARM\n";
}

std::string Version(const SymbolSource& symbols, MemorySource& memory) {
    // Looked up before the evaluation, so that a program without the symbol is told apart from a
    // target whose memory cannot be read.
    if (!symbols.Global("OS_Version"))
        return "Version: unknown (no OS_Version); frames are read as the oldest layout's\n";
    const EvalResult result = Evaluate("OS_Version", symbols, memory);
    if (!result.ok)
        return "Version: unknown (OS_Version cannot be read: " + result.message + ")\n";
    // Keeps only the bytes the value really has: size 2 gives the mask 0xFFFF, size 4 gives
    // 0xFFFFFFFF. Size 8 needs its own case, because shifting a 64-bit number by 64 is undefined.
    const uint64_t mask = result.value.size >= 8 ? ~0ull : (1ull << (8 * result.value.size)) - 1;
    return fmt::format("Version: {} (OS_Version)\n", result.value.bits & mask);
}

std::string Layout(const SymbolSource& symbols) {
    std::optional<std::string_view> type;
    // The first name with a known size wins, and all members are then looked up in that one type;
    // OS_TASK counts only when OS_TASK_STRUCT is not there.
    for (std::string_view name :
         {std::string_view("OS_TASK_STRUCT"), std::string_view("OS_TASK")}) {
        if (symbols.TypeSize(name)) {
            type = name;
            break;
        }
    }
    if (!type)
        return "Layout: no task structure (neither OS_TASK_STRUCT nor OS_TASK)\n";
    std::string out = fmt::format("Layout: {}, {} bytes:", *type, *symbols.TypeSize(*type));
    std::string absent;
    int column = 0;
    for (std::string_view member : kMembers) {
        if (auto m = symbols.Member(*type, member)) {
            // Each entry is name, offset and size, so a 4-byte pNext at the start reads "pNext +0
            // (4)". column advances for present members only: a new line starts before the first,
            // fifth and ninth printed, and absent ones leave no gap.
            out += fmt::format("{}{} +{} ({})", column++ % 4 == 0 ? "\n  " : ", ", member, m->value,
                               m->size);
        } else {
            absent += (absent.empty() ? "" : ", ") + std::string(member);
        }
    }
    return out + "\n" + (absent.empty() ? "" : "  absent: " + absent + "\n");
}

}  // namespace

// Only the version needs the target's memory; the other three parts come from the symbols alone
// and are complete even when the target cannot be read.
std::string KernelFacts(const SymbolSource& symbols, MemorySource& memory) {
    return Symbols(symbols) + Port(symbols) + Version(symbols, memory) + Layout(symbols);
}

}  // namespace velto
