// SPDX-License-Identifier: Apache-2.0
// The fault part of a crash report on its own, for the report and for a
// GDB server on a dump or a target stopped in a fault handler (which shows
// the task that faulted where it faulted, and the fault on request): the
// fault decoded, the registers the running task had before the exception,
// and what the dump lacks to tell more.
#ifndef VELTO_HOST_REPORT_FAULT_ANALYSIS_H
#define VELTO_HOST_REPORT_FAULT_ANALYSIS_H

#include <optional>
#include <string>
#include <vector>

#include "host/dump/cpu_registers.h"
#include "host/fault/fault_context.h"
#include "host/fault/unwind.h"
#include "host/report/crash_report.h"

namespace velto::report {

struct FaultAnalysis {
    FaultReport fault;  // its task fields left to the caller (the snapshot names the task)
    // The registers the running task had when it faulted: the CPU's for a
    // capture module's core (saved as they were before the exception), else
    // those of the exception frame of the fault handler the dump was taken
    // in; the CPU's registers as they are when no fault handler runs.
    std::optional<fault::CoreRegisters> before;
    fault::FaultContext context;  // completed from the CPU and memory
    // The stack pointers the running task's code had (for exception frames
    // further down its stack), where the dump holds them.
    fault::StackPointers stacks;
    std::vector<std::string> lacks;
};

// Errors are for link failures only.
Result<FaultAnalysis> AnalyzeFault(const DumpInput& input, fault::Unwinder& unwinder);

// The same for a GDB server: the program's symbols, the target's memory
// and the CPU's registers, with the capture module's note when the dump has
// one; errors also for a program the unwinder cannot read.
Result<FaultAnalysis> AnalyzeCpuFault(const std::filesystem::path& program,
                                      const SymbolSource& symbols, MemorySource& memory,
                                      const dump::CpuRegisters& cpu,
                                      const std::optional<fault::FaultContext>& note);

// The registers the running task had before the exception, laid over the
// CPU's (the floating-point registers stay as they are), with MSP and PSP
// as that code had them where they are known; none when the CPU's
// registers are already those (no fault handler ran, or the capture
// module saved them so).
std::optional<dump::CpuRegisters> FaultingRegisters(const FaultAnalysis& analysis,
                                                    const dump::CpuRegisters& cpu);

// The core registers among named registers; none without pc and sp.
std::optional<fault::CoreRegisters> CoreOf(const dump::CpuRegisters& cpu);

}  // namespace velto::report

#endif
