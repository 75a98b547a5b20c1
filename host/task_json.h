// SPDX-License-Identifier: Apache-2.0
// The task window and the saved registers as JSON documents, as `velto
// tasks --json` and `velto regs --json` print them (docs/json-schema.md).
#ifndef VELTO_HOST_TASK_JSON_H
#define VELTO_HOST_TASK_JSON_H

#include <nlohmann/json.hpp>
#include <vector>

#include "host/plugin_driver.h"
#include "host/stack_judgement.h"
#include "host/task_table.h"

namespace velto {

// Every task of the snapshot with its stack judged (one per task, in order).
nlohmann::ordered_json TasksJson(const Snapshot& snapshot,
                                 const std::vector<StackJudgement>& stacks);
// The registers of the tasks shown, each with its stack (stacks: one per
// task of the snapshot the entries point into).
nlohmann::ordered_json RegsJson(const std::vector<TaskRegisters>& all, const Snapshot& snapshot,
                                const std::vector<StackJudgement>& stacks);

}  // namespace velto

#endif
