// SPDX-License-Identifier: Apache-2.0
#include "host/proxy/input_upstream.h"

#include <elf.h>

#include "host/dump/dump_stub.h"
#include "host/memory.h"
#include "host/proxy/fault_readers.h"
#include "host/proxy/plugin_provider.h"
#include "host/proxy/program_ranges.h"
#include "host/trace/tail.h"

namespace velto::proxy {
namespace {

// The dump of input as the upstream, and its fault for the fault reader.
Status ServeDump(std::shared_ptr<input::Input> input, const DiagnosticSink& log,
                 ProxyOptions& proxy) {
    if (!input->Images()) {
        return MakeError(Errc::kInvalidArgument, "no dump to serve: the input is a live target");
    }
    auto dump = std::make_shared<dump::Dump>();
    dump->memory = input->Images();
    dump->port = input->Port();
    // The generic Cortex-M port runs on cores with and without an FPU: the
    // program's float ABI tells which (a soft-float build has no FPU
    // registers to show, as on a Cortex-M0).
    if (dump->port.fpu && input->Kernel().Port() != PORT_CORTEX_M4F &&
        (input->ProgramElf().Flags() & EF_ARM_ABI_FLOAT_HARD) == 0) {
        dump->port.fpu = false;
    }
    dump->registers = input->DumpRegisters();
    if (!input->RegistersMissing().empty()) {
        log("the running task's registers are unavailable (" + input->RegistersMissing() +
            "): gdb shows no frame for its thread");
    }
    proxy.faults = DumpFaults(input->ProgramPath(), input->Symbols(), *dump->memory,
                              dump->registers, input->Note(), log);
    // gdb takes both or neither: an unavailable one ends its backtraces.
    dump->stackPointers =
        dump->registers && dump->registers->Find("msp") && dump->registers->Find("psp");
    proxy.cpuRegistersUnknown = !dump->registers || !dump->registers->Find("pc");
    proxy.upstream = {
        "the crash dump's server",
        [dump, log, input](const gdb::ClientOptions&) -> Result<std::unique_ptr<gdb::ServerLink>> {
            return std::unique_ptr<gdb::ServerLink>(std::make_unique<dump::DumpServer>(dump, log));
        },
        false};
    return {};
}

}  // namespace

Result<ProviderFactory> ServeInput(std::shared_ptr<input::Input> input, const InputServing& how,
                                   const DiagnosticSink& log, ProxyOptions& options) {
    auto ranges = LoadableRanges(input->ProgramElf());
    if (!ranges) {
        return ranges.error();
    }
    options.programRanges = std::move(*ranges);
    if (how.trustReadOnly) {
        auto readOnly = ReadOnlySegments(input->ProgramElf());
        if (!readOnly) {
            return readOnly.error();
        }
        options.readOnly = std::move(*readOnly);
    }
    const bool dump = input->HasTarget();
    if (dump) {
        if (auto served = ServeDump(input, log, options); !served) {
            return served.error();
        }
    } else if (input->Port().mProfile) {
        // A Cortex-M halted in a fault handler shows the faulting code.
        options.faults = LiveFaults(input);
    }
    // The trace recorder's newest events (monitor velto trace), live and on
    // a dump.
    if (input->Symbols().Global(VT_CONTROL_SYMBOL)) {
        options.recorder = [input](MemorySource& memory) -> Result<std::string> {
            auto tail = trace::LastEvents(input->Symbols(), memory, 32);
            if (!tail) {
                return tail.error();
            }
            return trace::TailText(**tail);
        };
    }
    // A program without the kernel (a boot loader, a crash before the
    // kernel's start-up) is served as plain gdb would see it.
    if (!input->Kernel().TaskListAddress()) {
        log("warning: '" + input->ProgramPath().string() + "' has no Velto kernel (" +
            input::KernelSymbolsLacked() + "): gdb sees one thread, the CPU");
        return ProviderFactory{};
    }
    const std::string name = dump ? input->Name() : how.upstreamName;
    return PluginFactory(PluginKernel::Of(input), {how.stackUse, dump, name}, log);
}

}  // namespace velto::proxy
