#include "host/report/crash_report.h"

#include <fmt/format.h>

#include <array>

#include "host/cpu_port.h"
#include "host/task_stacks.h"
#include "host/task_table.h"

namespace velto::report {
namespace {

using fault::Field;

constexpr size_t kMaxText = 256;  // the longest assertion text read

// A NUL-terminated string of the target; none when it is not readable.
Result<std::optional<std::string>> ReadString(MemorySource& memory, uint32_t address) {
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
    if (*read == bytes.size()) {
        return std::optional<std::string>(text + "...");
    }
    return std::optional<std::string>{};
}

std::optional<fault::CoreRegisters> CoreOf(const dump::CpuRegisters& cpu) {
    static constexpr std::array<std::string_view, 16> kNames = {
        "r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
        "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
    if (!cpu.Find("pc") || !cpu.Find("sp")) {
        return std::nullopt;
    }
    fault::CoreRegisters core;
    for (size_t i = 0; i < kNames.size(); ++i) {
        core.r[i] = cpu.Find(kNames[i]).value_or(0);
    }
    core.psr = cpu.Psr().value_or(0);
    return core;
}

std::optional<fault::CoreRegisters> CoreOf(const std::vector<SavedRegister>& registers) {
    dump::CpuRegisters cpu;
    for (const SavedRegister& reg : registers) {
        if (reg.value) {
            cpu.Set(reg.name, *reg.value);
        }
    }
    return CoreOf(cpu);
}

// The registers shown for the task that ran: the core registers of the
// context it faulted in, and the floating-point ones the dump has.
std::vector<SavedRegister> Shown(const fault::CoreRegisters& core, bool mProfile,
                                 const std::optional<dump::CpuRegisters>& cpu) {
    std::vector<SavedRegister> out;
    for (size_t i = 0; i < 13; ++i) {
        out.push_back({fmt::format("r{}", i), core.r[i]});
    }
    out.push_back({"sp", core.r[13]});
    out.push_back({"lr", core.r[14]});
    out.push_back({"pc", core.r[15]});
    out.push_back({mProfile ? "xpsr" : "cpsr", core.psr});
    if (cpu) {
        for (size_t i = 0; i < 32; ++i) {
            const std::string name = fmt::format("s{}", i);
            if (const auto value = cpu->Find(name)) {
                out.push_back({name, *value});
            }
        }
        if (const auto value = cpu->Find("fpscr")) {
            out.push_back({"fpscr", *value});
        }
    }
    return out;
}

// The context the running task faulted in, when the dump was taken inside
// a Cortex-M's fault handler (a probe's dump, a live target): the exception
// frame's registers, found by unwinding the handler.
struct HandlerContext {
    std::optional<fault::CoreRegisters> before;
    std::vector<fault::Frame> handler;
};

HandlerContext FromHandler(fault::Unwinder& unwinder, MemorySource& memory,
                           const fault::CoreRegisters& cpu, const dump::CpuRegisters& named,
                           fault::FaultContext& context, std::vector<std::string>& lacks) {
    fault::StackPointers stacks;
    stacks.msp = named.Find("msp");
    stacks.psp = named.Find("psp");
    if (!stacks.msp) {
        stacks.msp = context.Get(Field::kMsp);
    }
    if (!stacks.psp) {
        stacks.psp = context.Get(Field::kPsp);
    }
    HandlerContext out;
    const auto bt = unwinder.Unwind(memory, cpu, stacks);
    for (const fault::Frame& frame : bt.frames) {
        if (frame.exception) {
            break;
        }
        out.handler.push_back(frame);
    }
    if (!bt.exception) {
        lacks.push_back("the registers before the exception: " +
                        (bt.stopped.empty() ? std::string("the handler's frames lead to no "
                                                          "exception frame")
                                            : bt.stopped));
        return out;
    }
    out.before = bt.exception->before;
    if (!context.Has(Field::kExcReturn)) {
        context.Set(Field::kExcReturn, bt.exception->excReturn);
    }
    return out;
}

}  // namespace

Result<CrashReport> Analyze(const DumpInput& input, PluginDriver& driver) {
    CrashReport report;
    report.program = input.program.string();
    report.source = input.source;
    Target& target = *input.target;
    MemorySource& memory = target.Memory();
    const CpuPort port = PortOf(target.Symbols());

    auto unwinder = fault::Unwinder::Open(input.program, port.mProfile);
    if (!unwinder) {
        return unwinder.error();
    }
    auto snapshot = driver.Inspect();
    if (!snapshot) {
        return snapshot.error();
    }

    // The fault context: the capture module's note, else what memory holds
    // of the fault status registers.
    fault::FaultContext context = input.context.value_or(fault::FaultContext{});
    if (port.mProfile && !context.Has(Field::kCfsr) &&
        context.Architecture() != fault::Arch::kV6M) {
        auto scb = fault::ReadScbFaultRegisters(memory);
        if (!scb) {
            return scb.error();
        }
        for (const auto& [id, value] : scb->values()) {
            if (!context.Has(static_cast<Field>(id))) {
                context.Set(static_cast<Field>(id), value);
            }
        }
    }

    std::optional<fault::CoreRegisters> cpu;
    if (input.cpu) {
        cpu = CoreOf(*input.cpu);
    }
    std::optional<fault::CoreRegisters> faulted;
    if (cpu) {
        faulted = *cpu;
    }
    if (!cpu) {
        report.lacks.push_back(
            "the CPU's registers (a core with register notes, or --regs FILE): the running "
            "task has no backtrace");
    } else if (!input.context && port.mProfile && (cpu->psr & 0x1FF) != 0) {
        if (!context.Has(Field::kException)) {
            context.Set(Field::kException, cpu->psr & 0x1FF);
        }
        const uint32_t number = cpu->psr & 0x1FF;
        if (number >= 2 && number <= 7) {
            auto handler = FromHandler(**unwinder, memory, *cpu, *input.cpu, context, report.lacks);
            report.fault.handler = std::move(handler.handler);
            faulted = handler.before;
        }
    } else if (!input.context && !port.mProfile) {
        const uint32_t mode = cpu->psr & 0x1F;
        if (mode == 0x17 || mode == 0x1B) {
            report.lacks.push_back(
                "the fault context of the ARM port (DFSR, DFAR, IFSR, SPSR and the registers "
                "before the exception): the CPU is in an exception mode, and only the capture "
                "module's core holds them");
        }
    }

    report.fault.decoded = fault::Decode(context, port.mProfile);
    const fault::DecodedFault& decoded = report.fault.decoded;
    if (decoded.present && faulted) {
        report.fault.pc = faulted->Pc() & ~1u;
        const auto frames = (*unwinder)->Describe(*report.fault.pc, true);
        if (!frames.empty()) {
            report.fault.function = frames.front().function;
            report.fault.file = frames.front().file;
            report.fault.line = frames.front().line;
        }
    }
    for (const std::string& lack : decoded.unknown) {
        report.lacks.push_back(lack);
    }
    if (const auto message = context.Get(Field::kAssertMessage)) {
        auto text = ReadString(memory, *message);
        if (!text) {
            return text.error();
        }
        report.fault.assertion = *text;
        if (!*text) {
            report.lacks.push_back(fmt::format(
                "the assertion's message at 0x{:08X}: not in the dump or the program", *message));
        }
    }
    if (const auto file = context.Get(Field::kAssertFile)) {
        auto text = ReadString(memory, *file);
        if (!text) {
            return text.error();
        }
        report.fault.assertionFile = *text;
    }
    report.fault.assertionLine = context.Get(Field::kAssertLine);

    auto stacks =
        JudgeTaskStacks(*snapshot, target, faulted ? std::optional(faulted->Sp()) : std::nullopt);
    if (!stacks) {
        return stacks.error();
    }
    for (size_t i = 0; i < snapshot->tasks.size(); ++i) {
        const TaskView& task = snapshot->tasks[i];
        TaskReport entry;
        entry.task = task;
        entry.faulted = task.current && decoded.present;
        entry.stack = stacks->at(i);
        std::optional<fault::CoreRegisters> start;
        if (task.current) {
            report.fault.task = task.name;
            report.fault.taskId = task.id;
            report.fault.taskState = task.status;
            start = faulted;
            if (start) {
                entry.registers = Shown(*start, port.mProfile, input.cpu);
            } else {
                entry.backtraceNote = "the registers it ran with are not in the dump";
            }
        } else {
            auto saved = SavedTaskRegisters(driver, task, RegisterNames(port), {});
            if (!saved) {
                return saved.error();
            }
            entry.registers = std::move(saved->registers);
            start = CoreOf(entry.registers);
            if (!start) {
                entry.backtraceNote = "its saved frame cannot be read";
            }
        }
        if (start) {
            auto bt = (*unwinder)->Unwind(memory, *start);
            entry.backtrace = std::move(bt.frames);
            entry.backtraceNote = std::move(bt.stopped);
        }
        report.tasks.push_back(std::move(entry));
    }
    if (snapshot->currentId == 0) {
        report.lacks.push_back("the running task: the kernel names none");
    }

    if (input.programElf != nullptr) {
        auto id = fault::ReadBuildId(*input.programElf);
        if (!id) {
            return id.error();
        }
        report.buildId = *id;
    }
    if (input.core != nullptr) {
        auto id = fault::ReadBuildId(*input.core);
        if (!id) {
            return id.error();
        }
        report.dumpBuildId = *id;
        if (report.buildId && report.dumpBuildId && *report.buildId != *report.dumpBuildId) {
            report.warnings.push_back(fmt::format(
                "the core names build {} but the program is build {}: the report may be wrong",
                *report.dumpBuildId, *report.buildId));
        } else if (!report.dumpBuildId) {
            report.lacks.push_back(
                "the firmware's build ID: the core does not say which build "
                "it came from");
        }
    }
    return report;
}

}  // namespace velto::report
