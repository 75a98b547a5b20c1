// SPDX-License-Identifier: Apache-2.0
#include "host/input/inspection.h"

#include <array>

#include "host/task_check.h"
#include "host/task_stacks.h"
#include "host/text.h"

namespace velto::input {

// Derives everything from one snapshot taken through the plug-in: the stack judgements, the
// plausibility warnings and the registers of the selected tasks. Inspect comes first, since
// TasksRegisters works on the snapshot and the driver it leaves in the Inspection. A failing step
// ends either function with its error, while doubts go to warn and the work goes on.
Result<Inspection> Inspect(Input& input, const DiagnosticSink& warn) {
    Target& target = input.GetTarget();
    Inspection inspection{std::make_unique<PluginDriver>(input.LoadedPlugin(), target), {}, {}};
    auto snapshot = inspection.driver->Inspect();
    if (!snapshot) {
        return snapshot.error();
    }
    inspection.snapshot = std::move(*snapshot);
    // A running task's stack pointer is the CPU's, not its record's.
    const std::array<std::string, 1> spName = {"sp"};
    auto cpu = input.Cpu(spName);
    if (!cpu) {
        return cpu.error();
    }
    // The outer optional is empty when the input holds no CPU registers, the inner one when it
    // holds them without sp. Either way the stacks are judged without the CPU's value.
    const std::optional<uint32_t> runningSp = *cpu ? (*cpu)->Find("sp") : std::nullopt;
    auto stacks = JudgeTaskStacks(inspection.snapshot, target, runningSp);
    if (!stacks) {
        return stacks.error();
    }
    inspection.stacks = std::move(*stacks);
    TaskCheck check(input.Layout(), input.Name());
    auto warnings =
        check.CheckAll(inspection.snapshot, inspection.stacks, *inspection.driver, target);
    if (!warnings) {
        return warnings.error();
    }
    for (const std::string& line : *warnings) {
        warn("warning: " + line);
    }
    return inspection;
}

Result<std::vector<TaskRegisters>> TasksRegisters(Input& input, Inspection& inspection,
                                                  const std::vector<std::string>& wanted,
                                                  const DiagnosticSink& warn) {
    const std::vector<std::string> names = RegisterNames(input.Port());
    // The running task's registers are the CPU's own, where the input
    // holds them (a live CPU, a core file's notes).
    auto cpu = input.Cpu(names);
    if (!cpu) {
        return cpu.error();
    }
    std::optional<std::vector<SavedRegister>> running;
    if (*cpu) {
        running.emplace();
        for (const std::string& name : names) {
            const std::string lower = ToLower(name);
            const bool psr = lower == "xpsr" || lower == "cpsr";
            // The status register goes through Psr() under either name, every other register by
            // its lower-case name. One entry is pushed per name, in the order of names, even where
            // the CPU's set has no value for it.
            running->push_back({lower, psr ? (*cpu)->Psr() : (*cpu)->Find(lower)});
        }
    }
    auto selected = SelectTasks(inspection.snapshot, wanted, running.has_value());
    if (!selected) {
        return selected.error();
    }
    std::vector<TaskRegisters> all;
    for (const TaskView* task : *selected) {
        // Without the CPU's registers, a selected current task takes the path of the suspended
        // ones below.
        if (task->current && running) {
            all.push_back({task, Shown(*running), true});
            continue;
        }
        auto entry = SavedTaskRegisters(*inspection.driver, *task, names, warn);
        if (!entry) {
            return entry.error();
        }
        all.push_back(std::move(*entry));
    }
    return all;
}

}  // namespace velto::input
