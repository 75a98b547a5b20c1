// SPDX-License-Identifier: Apache-2.0
// The plug-in at work on an open input, as velto tasks, velto regs and
// velto demo show it: attached, one snapshot taken, its tasks' stacks
// judged (the running task's by the CPU's stack pointer where the input
// has it), and what it reports checked against the program's layout.
#ifndef VELTO_HOST_INPUT_INSPECTION_H
#define VELTO_HOST_INPUT_INSPECTION_H

#include <memory>
#include <string>
#include <vector>

#include "host/diagnostics.h"
#include "host/input/input.h"
#include "host/plugin_driver.h"
#include "host/result.h"
#include "host/stack_judgement.h"
#include "host/task_table.h"

namespace velto::input {

// The driver serves the registers of the snapshot's tasks; the input must
// outlive it.
struct Inspection {
    std::unique_ptr<PluginDriver> driver;
    Snapshot snapshot;
    std::vector<StackJudgement> stacks;  // one per task of the snapshot
};

// Each doubt of the plausibility checks is said to warn as "warning: ...".
Result<Inspection> Inspect(Input& input, const DiagnosticSink& warn);

// The registers of the tasks asked for (SelectTasks: by name or id, else
// every suspended task and the running one where the input holds the
// CPU's registers): the running task's are the CPU's, the others' from the
// frames their switches saved; a frame that cannot be read is said to warn.
Result<std::vector<TaskRegisters>> TasksRegisters(Input& input, Inspection& inspection,
                                                  const std::vector<std::string>& wanted,
                                                  const DiagnosticSink& warn);

}  // namespace velto::input

#endif
