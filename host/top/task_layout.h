// SPDX-License-Identifier: Apache-2.0
// Where the kernel keeps what a live view of its tasks needs: the globals
// (task list, running task, tick count) and the members of the task record
// (counters, state, stack), taken from the kernel model
// (host/kernel_model.h), so that the host reads them itself.
#ifndef VELTO_HOST_TOP_TASK_LAYOUT_H
#define VELTO_HOST_TOP_TASK_LAYOUT_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "host/kernel_model.h"
#include "host/result.h"
#include "host/target.h"

namespace velto::top {

// A member of the task record: offset and size in bytes; size 0 when the
// kernel build lacks it (its value then reads as 0).
using velto::Field;
using velto::ReadField;

struct TaskLayout {
    std::string typeName;     // "OS_TASK_STRUCT" or "OS_TASK"
    uint32_t recordSize = 0;  // the type's size, 0 when unknown
    // Kernel globals: address and size (size 0 when absent).
    Extent taskList;
    Extent current;
    Extent time;

    Field next, stackPointer, stat, priority, name, activations, preemptions, stackSize,
        stackBottom, execTotal;

    // The bytes of a record that hold every present member: [0, span).
    uint32_t recordSpan = 0;

    // The kernel counts the ticks each task ran (ExecTotal) and its own
    // time: CPU shares come from the counters, otherwise from sampling
    // which task runs at each refresh.
    bool countsTicks() const { return execTotal.present() && time.size != 0; }

    // Fails with kInput when the program has no task list.
    static Result<TaskLayout> Of(const KernelModel& kernel);
    static Result<TaskLayout> Of(const SymbolSource& symbols);
};

}  // namespace velto::top

#endif
