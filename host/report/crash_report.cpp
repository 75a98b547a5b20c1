// SPDX-License-Identifier: Apache-2.0
#include "host/report/crash_report.h"

#include "host/report/fault_analysis.h"

#include <fmt/format.h>

#include <set>

#include <array>
#include <span>

#include "host/core_registers.h"
#include "host/cpu_port.h"
#include "host/memory.h"
#include "host/task_check.h"
#include "host/task_stacks.h"
#include "host/task_table.h"

namespace velto::report {

namespace {
constexpr std::size_t kTraceEvents = 32;  // the last events shown
}  // namespace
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
    for (size_t i = 0; i < kCoreRegisterNames.size(); ++i) {
        out.push_back({std::string(kCoreRegisterNames[i]), core.r[i]});
    }
    out.push_back({std::string(PsrName(mProfile)), core.psr});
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

// The program's build, the one the core names, and whether they agree.
void NameBuild(const identity::BuildIdentity& build, CrashReport& report) {
    report.buildId = build.program;
    report.buildIdIsHash = build.rule == identity::Rule::kImageHash;
    if (!build.fromCore) {
        return;
    }
    report.dumpBuildId = build.dump;
    if (build.unhashable) {
        report.lacks.push_back(
            "the firmware's build: it has no GNU build ID, and the core names no image to hash "
            "in its place");
        return;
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
        report.warnings.push_back(fmt::format(
            "the core names build {} but the program is build {}{}: the report may be wrong",
            *report.dumpBuildId, *report.buildId,
            report.buildIdIsHash ? " (a hash of its image, since it has no build ID)" : ""));
    }
}

// A looped list: the plug-in repeats its tasks up to its limit. Each is
// shown once, the loop said by the checks' warning.
void ShowEachTaskOnce(Snapshot& snapshot, std::vector<StackJudgement>& stacks) {
    std::set<uint32_t> seen;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < snapshot.tasks.size(); ++i) {
        if (!seen.insert(snapshot.tasks[i].id).second) {
            continue;
        }
        if (kept != i) {
            snapshot.tasks[kept] = std::move(snapshot.tasks[i]);
            stacks[kept] = std::move(stacks[i]);
        }
        ++kept;
    }
    snapshot.tasks.resize(kept);
    stacks.resize(kept);
}

// The running task's stack pointer, from the stack the code ran on: for a
// Cortex-M fault EXC_RETURN's bit 2, for an assertion CONTROL.SPSEL in
// thread mode. In thread mode it is the SP the code faulted with, on
// either stack (a kernel whose tasks run on MSP, bare metal, main before
// the scheduler: a PSP of 0 is nobody's); in a handler on the main stack
// the interrupted task's is PSP, when the dump has one that is not 0. None:
// the task's record keeps it (as of its last task switch).
std::optional<uint32_t> RunningStack(const FaultAnalysis& analysed, bool mProfile) {
    const std::optional<fault::CoreRegisters>& faulted = analysed.before;
    if (!faulted) {
        return std::nullopt;
    }
    const bool handler = mProfile && (faulted->psr & 0x1FFu) != 0;
    std::optional<bool> onPsp;
    if (!mProfile) {
        onPsp = false;
    } else if (const auto excReturn = analysed.context.Get(Field::kExcReturn)) {
        onPsp = (*excReturn & 4u) != 0;
    } else if (const auto control = analysed.context.Get(Field::kControl)) {
        onPsp = !handler && (*control & 2u) != 0;
    }
    const bool psp = analysed.stacks.psp && *analysed.stacks.psp != 0;
    if (!onPsp) {
        // Not known: the process stack where the dump has one.
        return psp ? analysed.stacks.psp : std::optional(faulted->Sp());
    }
    if (*onPsp || !handler) {
        return faulted->Sp();
    }
    return psp ? analysed.stacks.psp : std::nullopt;
}

}  // namespace

Result<CrashReport> Analyze(const DumpInput& input, PluginDriver& driver) {
    CrashReport report;
    report.program = input.program.string();
    report.source = input.source;
    Target& target = *input.target;
    MemorySource& memory = target.Memory();
    const CpuPort port = PortOf(target.Symbols());

    std::unique_ptr<fault::Unwinder> opened;
    fault::Unwinder* unwinder = input.unwinder;
    if (unwinder == nullptr) {
        auto open = fault::Unwinder::Open(input.program, port.mProfile);
        if (!open) {
            return open.error();
        }
        opened = std::move(*open);
        unwinder = opened.get();
    }
    auto snapshot = driver.Inspect();
    if (!snapshot) {
        return snapshot.error();
    }

    auto analysed = AnalyzeFault(input, *unwinder);
    if (!analysed) {
        return analysed.error();
    }
    report.fault = std::move(analysed->fault);
    report.lacks = std::move(analysed->lacks);
    const std::optional<fault::CoreRegisters>& faulted = analysed->before;
    const fault::DecodedFault& decoded = report.fault.decoded;

    auto stacks = JudgeTaskStacks(*snapshot, target, RunningStack(*analysed, port.mProfile));
    if (!stacks) {
        return stacks.error();
    }
    std::vector<std::string> doubts;  // said after the build's
    if (input.layout) {
        TaskCheck check(*input.layout, input.name);
        auto checked = check.CheckAll(*snapshot, *stacks, driver, target);
        if (!checked) {
            return checked.error();
        }
        doubts = std::move(*checked);
    }
    ShowEachTaskOnce(*snapshot, *stacks);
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
            start = CoreOfSaved(entry.registers);
            if (!start) {
                entry.backtraceNote = "its saved frame cannot be read";
            }
        }
        if (start) {
            auto bt = unwinder->Unwind(memory, *start,
                                       task.current ? analysed->stacks : fault::StackPointers{});
            entry.backtrace = std::move(bt.frames);
            entry.backtraceNote = std::move(bt.stopped);
        }
        report.tasks.push_back(std::move(entry));
    }
    if (snapshot->currentId == 0) {
        report.lacks.push_back("the running task: the kernel names none");
    }

    NameBuild(input.build, report);
    report.warnings.insert(report.warnings.end(), doubts.begin(), doubts.end());
    if (input.context) {
        report.device = fault::DeviceOf(*input.context);
    }
    report.lacks.insert(report.lacks.end(), input.missing.begin(), input.missing.end());
    // What ran just before: the trace recorder's newest events.
    if (auto tail = trace::LastEvents(target.Symbols(), memory, kTraceEvents); !tail) {
        report.lacks.push_back(tail.error().message);
    } else {
        report.trace = std::move(*tail);
    }
    return report;
}

Result<CrashReport> Analyze(input::Input& input, DiagnosticSink diagnostics) {
    DumpInput dump;
    dump.target = &input.GetTarget();
    dump.program = input.ProgramPath();
    dump.source = input.Source();
    std::vector<std::string> names = CoreRegisterNames(input.Port().mProfile);
    names.insert(names.end(), {"msp", "psp"});
    auto cpu = input.Cpu(names);
    if (!cpu) {
        return cpu.error();
    }
    dump.cpu = std::move(*cpu);
    dump.context = input.Note();
    dump.build = input.Build();
    if (input::ProgramCache* programs = input.Programs()) {
        auto unwinder = programs->Unwinder(input.ProgramPath(), input.Port().mProfile);
        if (!unwinder) {
            return unwinder.error();
        }
        dump.unwinder = *unwinder;
    }
    dump.layout = input.Layout();
    dump.name = input.Name();
    if (input.Images()) {
        dump.missing = input.Images()->Missing();
    }
    PluginDriver driver(input.LoadedPlugin(), input.GetTarget(), std::move(diagnostics));
    return Analyze(dump, driver);
}

}  // namespace velto::report
