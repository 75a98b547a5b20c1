// SPDX-License-Identifier: Apache-2.0
#include "host/proxy/dump_upstream.h"

#include <elf.h>

#include "host/dump/dump_stub.h"
#include "host/proxy/fault_readers.h"

namespace velto::proxy {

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

}  // namespace velto::proxy
