// SPDX-License-Identifier: Apache-2.0
#include "cli/gdbserver_dump.h"

#include <fmt/format.h>

#include <elf.h>

#include <array>

#include "cli/gdbserver_fault.h"
#include "cli/target_options.h"
#include "host/dump/dump_stub.h"

namespace velto::cli {

// Turns the files of a crash dump into a server object that takes the place of an upstream GDB
// server. Memory, port, registers and fault data are gathered in that order, since the later steps
// use the earlier ones, and the results are written into proxy. A file that cannot be read ends
// the work with an error, while absent registers or an unreadable task list are only logged.
Status OpenDump(const ElfFile& program, const SymbolSource& symbols, const DumpOptions& options,
                const DiagnosticSink& log, proxy::ProxyOptions& proxy) {
    std::optional<ElfFile> core;
    auto memory = OpenFileMemory(program, options.mem, options.core, core);
    if (!memory) {
        return memory.error();
    }
    // Shared, because the connect function stored in proxy.upstream uses it after this function
    // has returned.
    auto dump = std::make_shared<dump::Dump>();
    dump->memory = std::move(*memory);
    dump->port = PortOf(symbols);
    // The generic Cortex-M port runs on cores with and without an FPU: the
    // program's float ABI tells which (a soft-float build has no FPU
    // registers to show, as on a Cortex-M0).
    if (dump->port.fpu && !symbols.Global("OS_SwitchAfterISR_CortexM4F") &&
        (program.Flags() & EF_ARM_ABI_FLOAT_HARD) == 0) {
        dump->port.fpu = false;
    }

    // Holds the reason the registers are lacking; empty means that a pc was found or the core file
    // had notes.
    std::string missing;
    if (!options.regs.empty()) {
        auto text = dump::ReadRegisterFile(options.regs);
        if (!text) {
            return text.error();
        }
        for (const std::string& warning : text->warnings) {
            log(fmt::format("warning: --regs {} {}; left out", options.regs, warning));
        }
        if (text->registers.empty()) {
            missing = fmt::format("'{}' names none", options.regs);
        } else if (!text->registers.Find("pc")) {
            missing = fmt::format("'{}' has no pc", options.regs);
            // The registers that were given are kept even without a pc, but cpuRegistersUnknown
            // below will still be true.
            dump->registers = std::move(text->registers);
        } else {
            dump->registers = std::move(text->registers);
        }
    } else if (core) {
        // The core's notes are consulted only without --regs, so a register file takes precedence.
        // An error and an absence of notes are separate results, hence the double dereference.
        auto notes = dump::CoreRegisters(*core);
        if (!notes) {
            return notes.error();
        }
        if (*notes) {
            dump->registers = std::move(**notes);
        } else {
            missing = fmt::format("the core file '{}' has no register notes", options.core);
        }
    } else {
        missing = "no --regs FILE was given";
    }
    if (!missing.empty()) {
        log("the running task's registers are unavailable (" + missing +
            "): gdb shows no frame for its thread");
    }
    if (const auto head = TaskListHead(symbols)) {
        // A trial read of the four-byte list head. A short read counts as missing memory too.
        std::array<uint8_t, 4> word{};
        if (auto read = dump->memory->Read(head->first, word); !read || *read != word.size()) {
            log("warning: the dump has " +
                NoMemoryAt(*dump->memory, head->first, head->second, program.Name()) +
                " (gdb sees no tasks without it)");
        }
    }
    std::optional<fault::FaultContext> note;
    if (core) {
        auto read = fault::ReadFaultNote(*core);
        if (!read) {
            return read.error();
        }
        note = std::move(*read);
    }
    proxy.faults = DumpFaults(program.Name(), symbols, *dump->memory, dump->registers, note, log);
    // gdb takes both or neither: an unavailable one ends its backtraces.
    dump->stackPointers =
        dump->registers && dump->registers->Find("msp") && dump->registers->Find("psp");
    proxy.cpuRegistersUnknown = !dump->registers || !dump->registers->Find("pc");
    // Each call creates a new DumpServer over the same Dump.
    proxy.upstream = {
        "the crash dump's server",
        [dump, log](const gdb::ClientOptions&) -> Result<std::unique_ptr<gdb::ServerLink>> {
            return std::unique_ptr<gdb::ServerLink>(std::make_unique<dump::DumpServer>(dump, log));
        },
        false};
    return {};
}

}  // namespace velto::cli
