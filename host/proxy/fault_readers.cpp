// SPDX-License-Identifier: Apache-2.0
#include "host/proxy/fault_readers.h"

#include <fmt/format.h>

#include <memory>

#include "host/report/fault_analysis.h"
#include "host/report/report_writers.h"

namespace velto::proxy {
namespace {

// Builds the readers that answer with a fault's text and, for a live CPU, the registers from
// before its exception. DumpFaults analyses once, may rewrite the caller's registers, and returns
// a reader that repeats the finished view. LiveFaults analyses anew on each call, from the
// registers and memory handed to it. Both shape their answer with ViewOf.
constexpr const char* kNoFault = "Fault: none: the CPU is not in a fault handler\n";

FaultView ViewOf(const report::FaultAnalysis& analysis,
                 const std::optional<dump::CpuRegisters>& before) {
    FaultView view;
    view.text = report::FaultText(analysis.fault);
    for (const std::string& lack : analysis.lacks) {
        view.text += "  the dump lacks " + lack + "\n";
    }
    if (before) {
        for (const auto& [name, value] : before->values()) {
            view.before.emplace(name, value);
        }
    }
    return view;
}

}  // namespace

FaultReader DumpFaults(const std::filesystem::path& program, const SymbolSource& symbols,
                       MemorySource& memory, std::optional<dump::CpuRegisters>& registers,
                       const std::optional<fault::FaultContext>& note, const DiagnosticSink& log) {
    // Missing registers go in as an empty set, so the analysis is still made, with the note and
    // memory.
    auto analysis = report::AnalyzeCpuFault(program, symbols, memory,
                                            registers.value_or(dump::CpuRegisters{}), note);
    if (!analysis) {
        log("cannot analyse the dump's fault: " + analysis.error().message);
        // The caller gets an empty reader, and its registers stay as they were.
        return {};
    }
    if (registers) {
        if (auto before = report::FaultingRegisters(*analysis, *registers)) {
            // Only a changed pc is logged; the registers are replaced either way.
            if (before->Find("pc") != registers->Find("pc")) {
                log(fmt::format(
                    "the dump was taken in a fault handler: the running task shows the "
                    "registers before the exception (pc 0x{:08X}), bt starts at the faulting "
                    "instruction",
                    *before->Find("pc")));
            }
            registers = std::move(*before);
        }
    }
    // No earlier registers go into the view, because the caller's own set already holds them by
    // now.
    auto text = std::make_shared<FaultView>(ViewOf(*analysis, std::nullopt));
    return [text](MemorySource&,
                  const std::map<std::string, uint32_t, std::less<>>&) -> Result<FaultView> {
        return *text;
    };
}

FaultReader LiveFaults(std::shared_ptr<const input::Input> input) {
    return [input](MemorySource& memory,
                   const std::map<std::string, uint32_t, std::less<>>& cpu) -> Result<FaultView> {
        // An empty register map is answered at once, without an analysis or a read of the target's
        // memory.
        if (cpu.empty()) {
            return FaultView{kNoFault, {}};
        }
        dump::CpuRegisters registers;
        for (const auto& [name, value] : cpu) {
            registers.Set(name, value);
        }
        auto analysis = report::AnalyzeCpuFault(input->ProgramPath(), input->Symbols(), memory,
                                                registers, std::nullopt);
        if (!analysis) {
            return analysis.error();
        }
        return ViewOf(*analysis, report::FaultingRegisters(*analysis, registers));
    };
}

}  // namespace velto::proxy
