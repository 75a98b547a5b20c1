// SPDX-License-Identifier: Apache-2.0
#include "host/report/crash_report.h"

#include "host/report/fault_analysis.h"

#include <fmt/format.h>

#include <array>
#include <span>

#include "host/cpu_port.h"
#include "host/memory.h"
#include "host/task_stacks.h"
#include "host/task_table.h"

namespace velto::report {
namespace {

using fault::Field;

// Registers without a value are skipped rather than set to zero, so CoreOf can tell a missing
// register from one that holds 0. Analyze turns an empty result into a note on the task.
std::optional<fault::CoreRegisters> CoreOfSaved(const std::vector<SavedRegister>& registers) {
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
        // Registers the dump lacks get no row: a dump with just s0 to s15 adds sixteen entries
        // here, not thirty-two.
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

// The largest image hashed in place of a build ID.
constexpr uint32_t kMaxHashed = 64u << 20;

// The program's build ID, the one the core names, and whether they agree;
// for a program without a build ID the hash of its image that the capture
// wrote in its place, computed over the same addresses of the program.
Status NameBuild(const DumpInput& input, const fault::FaultContext& context, CrashReport& report) {
    if (input.programElf != nullptr) {
        auto id = fault::ReadBuildId(*input.programElf);
        if (!id) {
            return id.error();
        }
        report.buildId = *id;
    }
    // Without a core there is nothing to compare with, so the report keeps the program's own ID
    // and gets neither a warning nor a lack.
    if (input.core == nullptr) {
        return {};
    }
    auto id = fault::ReadBuildId(*input.core);
    if (!id) {
        return id.error();
    }
    report.dumpBuildId = *id;
    const bool hashed = (context.Get(Field::kFlags).value_or(0) & fault::kFlagBuildIdHash) != 0;
    const auto start = context.Get(Field::kHashStart);
    const auto end = context.Get(Field::kHashEnd);
    // The order is checked before the subtraction, so an end below the start never turns into a
    // huge size. The limit of 64 MiB, itself allowed, bounds the buffer that ImageBuildId
    // allocates from addresses the dump supplies.
    if (hashed && start && end && *end >= *start && *end - *start <= kMaxHashed &&
        input.programElf != nullptr) {
        auto image = ImageBuildId(*input.programElf, *start, *end);
        if (!image) {
            return image.error();
        }
        // Replaces any build ID read from the program above, so that the comparison below sets a
        // hash against a hash.
        report.buildId = *image;
        report.buildIdIsHash = true;
    } else if (hashed) {
        report.lacks.push_back(
            "the firmware's build: it has no GNU build ID, and the core names no image to hash "
            "in its place");
        // Returns before the comparison: a hash from the core set against the program's GNU build
        // ID would give a mismatch that means nothing.
        return {};
    }
    if (!report.dumpBuildId) {
        report.lacks.push_back(
            "the firmware's build ID: the core does not say which build it came from");
    } else if (!report.buildId) {
        report.warnings.push_back(fmt::format(
            "the core names build {}, and the program has no build ID: check that it is the "
            "program that crashed",
            *report.dumpBuildId));
    } else if (*report.buildId != *report.dumpBuildId) {
        // A mismatch is a warning and not an error, so the rest of the report still reaches the
        // user.
        report.warnings.push_back(fmt::format(
            "the core names build {} but the program is build {}{}: the report may be wrong",
            *report.dumpBuildId, *report.buildId,
            report.buildIdIsHash ? " (a hash of its image, since it has no build ID)" : ""));
    }
    return {};
}

}  // namespace

// The XOR comes before the multiplication, as FNV-1a requires. Passing one call's result as the
// hash of the next gives the same value as a single call over both blocks; empty input returns the
// hash unchanged.
uint64_t Fnv1a64(std::span<const uint8_t> bytes, uint64_t hash) {
    for (uint8_t byte : bytes) {
        hash = (hash ^ byte) * 0x100000001B3ull;
    }
    return hash;
}

// Hashes the half-open range from start to end. The caller must ensure that end is not below
// start, because the buffer size is their unsigned difference.
Result<std::string> ImageBuildId(const ElfFile& program, uint32_t start, uint32_t end) {
    auto image = OpenImageMemory(program, {}, nullptr);
    if (!image) {
        return image.error();
    }
    std::vector<uint8_t> bytes(end - start);
    auto read = (*image)->Read(start, bytes);
    if (!read) {
        return read.error();
    }
    // After a short read the hash covers just the bytes obtained, not the zeros that fill the rest
    // of the buffer.
    bytes.resize(*read);
    // Padded to sixteen lower-case digits because NameBuild compares the IDs as text: 0x1a becomes
    // 000000000000001a.
    return fmt::format("{:016x}", Fnv1a64(bytes));
}

// Gathers the fault, then a registers-and-backtrace entry for each task, then the build check. A
// step that returns an error ends the analysis without a report; data that is merely absent from
// the dump is recorded in lacks or in a task's backtrace note.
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

    auto analysed = AnalyzeFault(input, **unwinder);
    if (!analysed) {
        return analysed.error();
    }
    report.fault = std::move(analysed->fault);
    // This assignment replaces the whole list, so steps that add to lacks, such as NameBuild, have
    // to run after it.
    report.lacks = std::move(analysed->lacks);
    const std::optional<fault::CoreRegisters>& faulted = analysed->before;
    // Refers into the report, so it is bound after the move that fills report.fault.
    const fault::DecodedFault& decoded = report.fault.decoded;

    // The running task's stack pointer: PSP where the dump has it (a fault
    // or assertion in a handler ran on MSP, the task on PSP), else the one
    // it faulted with.
    const std::optional<uint32_t> taskSp =
        analysed->stacks.psp ? analysed->stacks.psp
                             : (faulted ? std::optional(faulted->Sp()) : std::nullopt);
    auto stacks = JudgeTaskStacks(*snapshot, target, taskSp);
    if (!stacks) {
        return stacks.error();
    }
    for (size_t i = 0; i < snapshot->tasks.size(); ++i) {
        const TaskView& task = snapshot->tasks[i];
        TaskReport entry;
        entry.task = task;
        entry.faulted = task.current && decoded.present;
        // Stack results are matched to tasks by position, so they must be in the snapshot's task
        // order.
        entry.stack = stacks->at(i);
        std::optional<fault::CoreRegisters> start;
        // The running task starts from the registers of the fault analysis, since a frame on its
        // stack would date from the last time it was switched out. The other tasks start from
        // their saved frames.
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
            // An error here ends the whole analysis, whereas a frame that just lacks core
            // registers costs that one task its backtrace.
            if (!saved) {
                return saved.error();
            }
            entry.registers = std::move(saved->registers);
            start = CoreOfSaved(entry.registers);
            if (!start) {
                entry.backtraceNote = "its saved frame cannot be read";
            }
        }
        if (start) {
            // The stack pointers found by the fault analysis describe the CPU at the fault, so
            // they go with the running task alone; a suspended task is unwound from its saved
            // registers with empty ones.
            auto bt = (*unwinder)->Unwind(memory, *start,
                                          task.current ? analysed->stacks : fault::StackPointers{});
            entry.backtrace = std::move(bt.frames);
            // Here the note tells why the unwind stopped. The notes set above remain for tasks
            // with no starting registers, which never get this far.
            entry.backtraceNote = std::move(bt.stopped);
        }
        report.tasks.push_back(std::move(entry));
    }
    if (snapshot->currentId == 0) {
        report.lacks.push_back("the running task: the kernel names none");
    }

    if (auto named = NameBuild(input, analysed->context, report); !named) {
        return named.error();
    }
    return report;
}

}  // namespace velto::report
