// SPDX-License-Identifier: Apache-2.0
#include "host/kernel_facts.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "host/expression.h"
#include "host/kernel_model.h"

namespace velto {
namespace {

// The ports by the names a user knows them by.
std::string_view PortName(uint32_t port) {
    switch (port) {
        case PORT_CORTEX_M4F:
            return "Cortex-M4F";
        case PORT_CORTEX_M3:
            return "Cortex-M3";
        case PORT_CORTEX_M:
            return "Cortex-M";
        default:
            return "ARM";
    }
}

// Each symbol lands in one of two texts: those with an extent get a line of their own, the others
// join one comma-separated "absent" line, which is left out when nothing is missing.
std::string Symbols(const KernelModel& kernel) {
    std::string found, absent;
    for (const KernelSymbol& symbol : kernel.Symbols()) {
        if (const auto& at = symbol.extent)
            found +=
                fmt::format("  {:<16} 0x{:08X} ({} bytes)\n", symbol.name, at->value, at->size);
        else
            absent += (absent.empty() ? "" : ", ") + std::string(symbol.name);
    }
    return "Kernel symbols:\n" + found + (absent.empty() ? "" : "  absent: " + absent + "\n");
}

std::string Port(const KernelModel& kernel) {
    // The probe's extent is dereferenced without a test because KernelModel::Of stores a probe
    // only when its extent is present.
    if (const auto& probe = kernel.PortProbe())
        return fmt::format("Port: {} ({} at 0x{:08X})\n", PortName(kernel.Port()), probe->name,
                           probe->extent->value);
    return "Port: unknown (no OS_SwitchAfterISR_* symbol); the plug-in assumes ARM\n";
}

std::string Version(const KernelModel& kernel, const SymbolSource& symbols, MemorySource& memory) {
    // The model knows only where OS_Version lies. Its value still has to be read from the target,
    // so a missing symbol and a failed read get different texts.
    if (!kernel.Version())
        return "Version: unknown (no OS_Version); frames are read as the oldest layout's\n";
    const EvalResult result = Evaluate(TARGET_VERSION_SYMBOL, symbols, memory);
    if (!result.ok)
        return "Version: unknown (OS_Version cannot be read: " + result.message + ")\n";
    // Keeps only the bits the variable's size covers: 2 bytes give the mask 0xFFFF. Sizes from 8
    // up take the all-ones branch, since shifting a 64-bit value by 64 is undefined.
    const uint64_t mask = result.value.size >= 8 ? ~0ull : (1ull << (8 * result.value.size)) - 1;
    return fmt::format("Version: {} (OS_Version)\n", result.value.bits & mask);
}

std::string Layout(const KernelModel& kernel) {
    if (!kernel.HasTaskType())
        return fmt::format("Layout: no task structure (neither {} nor {})\n",
                           TARGET_TYPE_TASK_STRUCT, TARGET_TYPE_TASK);
    std::string out =
        fmt::format("Layout: {}, {} bytes:", kernel.TaskTypeName(), kernel.TaskTypeSize());
    std::string absent;
    int column = 0;
    for (const MEMBER_ID id : TARGET_MEMBER_TEST_ORDER) {
        const std::string_view member = KernelModel::MemberName(id);
        // Declared gives the program's own sizes, not the cut ones. A pNext or pStack that the
        // model merely placed at its default offset therefore counts as absent here.
        if (const auto m = kernel.Declared(id)) {
            // Only present members advance the column, so members 0, 4, 8 and so on start a new
            // indented line and absent ones leave no gap.
            out += fmt::format("{}{} +{} ({})", column++ % 4 == 0 ? "\n  " : ", ", member, m->value,
                               m->size);
        } else {
            absent += (absent.empty() ? "" : ", ") + std::string(member);
        }
    }
    return out + "\n" + (absent.empty() ? "" : "  absent: " + absent + "\n");
}

}  // namespace

std::string KernelFacts(const SymbolSource& symbols, MemorySource& memory) {
    const KernelModel kernel = KernelModel::Of(symbols);
    return Symbols(kernel) + Port(kernel) + Version(kernel, symbols, memory) + Layout(kernel);
}

}  // namespace velto
