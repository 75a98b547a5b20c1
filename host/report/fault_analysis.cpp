// SPDX-License-Identifier: Apache-2.0
#include "host/report/fault_analysis.h"

#include <fmt/format.h>

#include <array>

#include "host/core_registers.h"
#include "host/cpu_port.h"
#include "host/target.h"

namespace velto::report {
namespace {

using fault::Field;

// Length of the buffer ReadString fills in one read; a longer text is cut there and marked.
constexpr size_t kMaxText = 256;  // the longest assertion text read

// A NUL-terminated string of the target; none when it is not readable.
Result<std::optional<std::string>> ReadString(MemorySource& memory, uint32_t address) {
    // Only the first *read bytes are looked at below, so the zero fill of this array is not
    // mistaken for the end of a text when the read comes up short.
    std::array<uint8_t, kMaxText> bytes{};
    auto read = memory.Read(address, bytes);
    if (!read) {
        return read.error();
    }
    std::string text;
    for (size_t i = 0; i < *read; ++i) {
        if (bytes[i] == 0) {
            return std::optional<std::string>(std::move(text));
        }
        text.push_back(static_cast<char>(bytes[i]));
    }
    // A full buffer without a NUL means a longer text: its first 256 characters are kept and "..."
    // shows the cut. A short read without a NUL falls through to none, because the text's end was
    // not seen.
    if (*read == bytes.size()) {
        return std::optional<std::string>(text + "...");
    }
    return std::optional<std::string>{};
}

// The context the running task faulted in, when the dump was taken inside
// a Cortex-M's fault handler (a probe's dump, a live target): the exception
// frame's registers, found by unwinding the handler.
struct HandlerContext {
    // Empty when the unwinding reached no exception frame.
    std::optional<fault::CoreRegisters> before;
    // The handler's own frames, up to but without the exception frame.
    std::vector<fault::Frame> handler;
};

// Unwinds from the CPU's present registers through the handler to the exception frame. Besides its
// result it may add EXC_RETURN to context and a reason to lacks, so it must run before the context
// is decoded.
HandlerContext FromHandler(fault::Unwinder& unwinder, MemorySource& memory,
                           const fault::CoreRegisters& cpu, const dump::CpuRegisters& named,
                           fault::FaultContext& context, std::vector<std::string>& lacks) {
    fault::StackPointers stacks;
    stacks.msp = named.Find("msp");
    stacks.psp = named.Find("psp");
    // The CPU's named registers win over the context's values. Either pointer may still be empty
    // when it reaches the unwinder.
    if (!stacks.msp) {
        stacks.msp = context.Get(Field::kMsp);
    }
    if (!stacks.psp) {
        stacks.psp = context.Get(Field::kPsp);
    }
    HandlerContext out;
    const auto bt = unwinder.Unwind(memory, cpu, stacks);
    for (const fault::Frame& frame : bt.frames) {
        // The first exception frame ends the handler's part; the frames after it belong to the
        // interrupted code and are not kept here. Such a frame's pc holds EXC_RETURN, not a code
        // address.
        if (frame.exception) {
            // EXC_RETURN is known even when the frame it names is not.
            if (!context.Has(Field::kExcReturn)) {
                context.Set(Field::kExcReturn, frame.pc);
            }
            break;
        }
        out.handler.push_back(frame);
    }
    // The handler's frames are still returned, but before stays empty and lacks gets the
    // unwinder's own reason, or a general one when it gave none.
    if (!bt.exception) {
        lacks.push_back("the registers before the exception: " +
                        (bt.stopped.empty() ? std::string("the handler's frames lead to no "
                                                          "exception frame")
                                            : bt.stopped));
        return out;
    }
    out.before = bt.exception->before;
    // The loop above may have set it already, and a value that came with the context is not
    // replaced either.
    if (!context.Has(Field::kExcReturn)) {
        context.Set(Field::kExcReturn, bt.exception->excReturn);
    }
    return out;
}

}  // namespace

// Registers other than pc and sp that are missing read as 0, so a caller cannot tell them from a
// real zero.
std::optional<fault::CoreRegisters> CoreOf(const dump::CpuRegisters& cpu) {
    if (!cpu.Find("pc") || !cpu.Find("sp")) {
        return std::nullopt;
    }
    fault::CoreRegisters core;
    // The position in kCoreRegisterNames is the index into r; FaultingRegisters writes the
    // registers back by the same index.
    for (size_t i = 0; i < kCoreRegisterNames.size(); ++i) {
        core.r[i] = cpu.Find(kCoreRegisterNames[i]).value_or(0);
    }
    core.psr = cpu.Psr().value_or(0);
    return core;
}

// Works in a fixed order: complete the fault context, choose the registers the code had before the
// exception, decode, then locate the faulting instruction and read the assertion's texts. Missing
// data goes into lacks and the analysis carries on; only a failed read returns an error.
Result<FaultAnalysis> AnalyzeFault(const DumpInput& input, fault::Unwinder& unwinder) {
    FaultAnalysis out;
    FaultReport& fault = out.fault;
    MemorySource& memory = input.target->Memory();
    const CpuPort port = PortOf(input.target->Symbols());

    // The fault context: the capture module's note, else what memory holds
    // of the fault status registers.
    fault::FaultContext context = input.context.value_or(fault::FaultContext{});
    // Memory is read only when the context has no CFSR and the core is M-profile but not v6-M,
    // which has no such register.
    if (port.mProfile && !context.Has(Field::kCfsr) &&
        context.Architecture() != fault::Arch::kV6M) {
        auto scb = fault::ReadScbFaultRegisters(memory);
        if (!scb) {
            return scb.error();
        }
        for (const auto& [id, value] : scb->values()) {
            // What the context already holds wins; memory fills the gaps only.
            if (!context.Has(static_cast<Field>(id))) {
                context.Set(static_cast<Field>(id), value);
            }
        }
    }

    std::optional<fault::CoreRegisters> cpu;
    if (input.cpu) {
        cpu = CoreOf(*input.cpu);
    }
    // A reference to the result: each assignment to faulted below also changes out.before.
    std::optional<fault::CoreRegisters>& faulted = out.before;
    if (cpu) {
        faulted = *cpu;
    }
    // With the registers dropped, the steps below give no pc, function or line rather than wrong
    // ones.
    if (cpu && (context.Get(Field::kFlags).value_or(0) & fault::kFlagNoFrame) != 0) {
        faulted.reset();
        out.lacks.push_back(
            "the registers before the exception: the capture could not read the exception "
            "frame (a stack pointer outside the saved memory, or a stack limit fault), so the "
            "faulting instruction and the running task's backtrace are unknown");
    }
    // Three cases: no registers, an M-profile CPU inside an exception without a note, and another
    // ARM port without a note. With a note, the registers chosen above stand.
    if (!cpu) {
        out.lacks.push_back(
            "the CPU's registers (a core with register notes, or --regs FILE): the running "
            "task has no backtrace");
    } else if (!input.context && port.mProfile && (cpu->psr & 0x1FF) != 0) {
        if (!context.Has(Field::kException)) {
            context.Set(Field::kException, cpu->psr & 0x1FF);
        }
        const uint32_t number = cpu->psr & 0x1FF;
        // Numbers 2 to 7 are unwound as fault handlers. For another one, such as 11 or 15, the
        // CPU's own registers stay as the faulted ones.
        if (number >= 2 && number <= 7) {
            auto handler = FromHandler(unwinder, memory, *cpu, *input.cpu, context, out.lacks);
            fault.handler = std::move(handler.handler);
            // Replaces the CPU's registers even when it is empty: those are the handler's and must
            // not pass for the task's.
            faulted = handler.before;
        }
    } else if (!input.context && !port.mProfile) {
        const uint32_t mode = cpu->psr & 0x1F;
        // The low five bits are the mode: a psr of 0x60000097 gives 0x17 and adds the note.
        if (mode == 0x17 || mode == 0x1B) {
            out.lacks.push_back(
                "the fault context of the ARM port (DFSR, DFAR, IFSR, SPSR and the registers "
                "before the exception): the CPU is in an exception mode, and only the capture "
                "module's core holds them");
        }
    }

    // Must follow the steps above, which may still add the status registers, the exception number
    // and EXC_RETURN.
    fault.decoded = fault::Decode(context, port.mProfile);
    const fault::DecodedFault& decoded = fault.decoded;
    if (port.mProfile && decoded.present && decoded.mode.empty() && faulted) {
        // No exception was taken for it (an assertion): the mode the code
        // that raised it ran in.
        const uint32_t number = faulted->psr & 0x1FF;
        fault.decoded.mode =
            number == 0 ? "thread mode"
                        : "handler mode (" + fault::ExceptionName(number) + "), main stack (MSP)";
    }
    // Copied after the last change, since FaultingRegisters needs the EXC_RETURN that the
    // unwinding may have added.
    out.context = context;
    if (port.mProfile && input.context) {
        out.stacks.msp = context.Get(Field::kMsp);
        out.stacks.psp = context.Get(Field::kPsp);
    } else if (input.cpu) {
        out.stacks.msp = input.cpu->Find("msp");
        out.stacks.psp = input.cpu->Find("psp");
    }
    if (decoded.present && faulted) {
        // Bit 0 is cleared to get the instruction's address: 0x08001235 becomes 0x08001234.
        fault.pc = faulted->Pc() & ~1u;
        const auto frames =
            unwinder.Describe(*fault.pc, true, fault::Unwinder::LineOf::kInstruction);
        if (!frames.empty()) {
            fault.function = frames.front().function;
            fault.file = frames.front().file;
            fault.line = frames.front().line;
        }
    }
    for (const std::string& lack : decoded.unknown) {
        out.lacks.push_back(lack);
    }
    // The context holds the text's address, not the text. An unreadable address is recorded in
    // lacks; a failed read ends the analysis.
    if (const auto message = context.Get(Field::kAssertMessage)) {
        auto text = ReadString(memory, *message);
        if (!text) {
            return text.error();
        }
        fault.assertion = *text;
        if (!*text) {
            out.lacks.push_back(fmt::format(
                "the assertion's message at 0x{:08X}: not in the dump or the program", *message));
        }
    }
    if (const auto file = context.Get(Field::kAssertFile)) {
        auto text = ReadString(memory, *file);
        if (!text) {
            return text.error();
        }
        fault.assertionFile = *text;
    }
    fault.assertionLine = context.Get(Field::kAssertLine);

    return out;
}

Result<FaultAnalysis> AnalyzeCpuFault(const std::filesystem::path& program,
                                      const SymbolSource& symbols, MemorySource& memory,
                                      const dump::CpuRegisters& cpu,
                                      const std::optional<fault::FaultContext>& note) {
    auto unwinder = fault::Unwinder::Open(program, PortOf(symbols).mProfile);
    if (!unwinder) {
        return unwinder.error();
    }
    // The input only points to this local, so it has to live until AnalyzeFault returns.
    TargetRef target(symbols, memory);
    DumpInput input;
    input.target = &target;
    input.program = program;
    input.cpu = cpu;
    // Whether a note is present decides in AnalyzeFault if the CPU's registers are taken as saved
    // or a handler is unwound.
    input.context = note;
    return AnalyzeFault(input, **unwinder);
}

// Starts from a copy of the CPU's registers and overwrites only what is known, in two independent
// steps; changed tells whether either had an effect.
std::optional<dump::CpuRegisters> FaultingRegisters(const FaultAnalysis& analysis,
                                                    const dump::CpuRegisters& cpu) {
    const auto now = CoreOf(cpu);
    dump::CpuRegisters out = cpu;
    bool changed = false;
    if (analysis.before && now &&
        (analysis.before->r != now->r || analysis.before->psr != now->psr)) {
        for (size_t i = 0; i < kCoreRegisterNames.size(); ++i) {
            out.Set(std::string(kCoreRegisterNames[i]), analysis.before->r[i]);
        }
        // The status register keeps the name the CPU's set uses; with both names or neither it is
        // xpsr.
        out.Set(cpu.Find("cpsr") && !cpu.Find("xpsr") ? "cpsr" : "xpsr", analysis.before->psr);
        // The stack the exception frame was on is the faulting code's sp.
        const auto excReturn = analysis.context.Get(Field::kExcReturn);
        // Bit 2 picks the stack: 0xFFFFFFFD sets psp, 0xFFFFFFF9 sets msp.
        if (excReturn) {
            out.Set((*excReturn & 4) != 0 ? "psp" : "msp", analysis.before->Sp());
        }
        changed = true;
    }
    for (const auto& [name, value] :
         {std::pair{"msp", analysis.stacks.msp}, std::pair{"psp", analysis.stacks.psp}}) {
        // Fills in only a missing pointer, so neither the CPU's value nor the one set from the
        // exception frame above is overwritten.
        if (value && !out.Find(name)) {
            out.Set(name, *value);
            changed = true;
        }
    }
    if (!changed) {
        return std::nullopt;
    }
    return out;
}

}  // namespace velto::report
