// SPDX-License-Identifier: Apache-2.0
// The proxy's fault awareness: `monitor velto fault`, and the running task
// shown with the registers it had before the fault's exception, on a crash
// dump and on a live CPU halted in a fault handler.
#ifndef VELTO_HOST_PROXY_FAULT_READERS_H
#define VELTO_HOST_PROXY_FAULT_READERS_H

#include <filesystem>
#include <memory>
#include <optional>

#include "host/diagnostics.h"
#include "host/dump/cpu_registers.h"
#include "host/fault/fault_context.h"
#include "host/input/input.h"
#include "host/proxy/proxy.h"
#include "host/target.h"

namespace velto::proxy {

// For a dump: analyses its fault once. When its registers are a fault
// handler's (a probe's dump), they become those from before the exception
// (and MSP and PSP are added where the dump knows them), so that gdb's
// backtrace starts at the faulting instruction; the reader answers with the
// fault found. Says on the log what it did.
FaultReader DumpFaults(const std::filesystem::path& program, const SymbolSource& symbols,
                       MemorySource& memory, std::optional<dump::CpuRegisters>& registers,
                       const std::optional<fault::FaultContext>& note, const DiagnosticSink& log);

// For a live target: the fault of each stop in a fault handler, read from
// the CPU's registers and the target's memory, with the program of input.
FaultReader LiveFaults(std::shared_ptr<const input::Input> input);

}  // namespace velto::proxy

#endif
