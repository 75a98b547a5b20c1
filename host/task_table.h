// SPDX-License-Identifier: Apache-2.0
// The task window and the saved registers as text, as `velto tasks` and
// `velto regs` print them and as gdb's `monitor velto ...` shows them.
#ifndef VELTO_HOST_TASK_TABLE_H
#define VELTO_HOST_TASK_TABLE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/cpu_port.h"
#include "host/plugin_driver.h"
#include "host/result.h"
#include "host/stack_judgement.h"

namespace velto {

// A plain text table: columns as wide as their widest cell, two blanks
// apart, no trailing blanks.
std::string FormatTable(const std::vector<std::vector<std::string>>& rows);

// A task's stack use in percent of its size, when both are known.
std::optional<uint32_t> StackPercent(const TaskView& task);
// Stack use above 90%, compared exactly (90.4% is above).
bool StackAlarm(const TaskView& task);

// The task window: a marker column for the running task, the plug-in's
// columns, and the stack use. With the stacks judged (one per task, in
// order), the stack use is theirs, flagged with the verdict where it is not
// ok, and a line after the table gives each such verdict's evidence.
std::string TasksTable(const Snapshot& snapshot, std::span<const StackJudgement> stacks = {});
// The stack use cell of one task: "93% !", "100% ! exhausted", "unreadable".
std::string StackUseCell(const TaskView& task, const StackJudgement* stack);

// The kernel's names of the registers a port's frames may hold: r0-r12, sp,
// lr, pc, the status register, and s0-s31 and fpscr with an FPU.
std::vector<std::string> RegisterNames(const CpuPort& port);

struct TaskRegisters {
    const TaskView* task = nullptr;
    std::vector<SavedRegister> registers;  // lower-case names
    bool fromCpu = false;  // a running task's registers: the CPU's (live, or a core file's notes)
};

// The tasks asked for (by name, or by id), else every suspended task (and
// the running one too when withRunning), in the order of the task list;
// an error names the tasks there are when one is not found.
Result<std::vector<const TaskView*>> SelectTasks(const Snapshot& snapshot,
                                                 const std::vector<std::string>& wanted,
                                                 bool withRunning);

// Lower-case names; the floating-point registers are dropped when the
// frame holds none of them.
std::vector<SavedRegister> Shown(std::vector<SavedRegister> registers);

// A task's registers from the frame its switch saved (all unavailable for
// the running task, whose registers are the CPU's). A frame that cannot be
// read gives unavailable registers and a line to warn, so that one damaged
// task does not hide the others; errors are for link failures.
Result<TaskRegisters> SavedTaskRegisters(PluginDriver& driver, const TaskView& task,
                                         std::span<const std::string> names,
                                         const DiagnosticSink& warn);

// Each task's title and registers ("unavailable" where unknown).
std::string RegsText(const std::vector<TaskRegisters>& all);

}  // namespace velto

#endif
