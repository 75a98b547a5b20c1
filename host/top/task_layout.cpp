// SPDX-License-Identifier: Apache-2.0
#include "host/top/task_layout.h"

#include <algorithm>
#include <initializer_list>

namespace velto::top {
namespace {

// A task record is a few dozen bytes; members further apart than this are
// not a record to read once per task and refresh.
constexpr uint32_t kMaxRecordSpan = 1024;

}  // namespace

// Copies addresses, offsets and sizes from the kernel model without reading target memory. Absent
// members are accepted with size 0.
Result<TaskLayout> TaskLayout::Of(const KernelModel& kernel) {
    TaskLayout layout;
    layout.typeName = kernel.TaskTypeName();
    layout.recordSize = kernel.TaskTypeSize();
    layout.taskList = kernel.Global(GLOBAL_TASK_LIST);
    layout.current = kernel.Global(GLOBAL_CURRENT_TASK);
    layout.time = kernel.Global(GLOBAL_TIME);
    // Only the task list is required. Without the tick count, for example, countsTicks() is false
    // and CPU shares come from sampling.
    if (layout.taskList.size == 0) {
        const GLOBAL_DESC& list = TARGET_GLOBAL_TABLE[GLOBAL_TASK_LIST];
        return MakeError(Errc::kInput, std::string("the program has no task list of the Velto "
                                                   "kernel (neither ") +
                                           TARGET_GLOBAL_STRUCT_SYMBOL + "." + list.member +
                                           " nor " + list.symbol + ")");
    }
    layout.next = kernel.Member(MEMBER_PNEXT);
    layout.stackPointer = kernel.Member(MEMBER_PSTACK);
    layout.stat = kernel.Member(MEMBER_STAT);
    layout.priority = kernel.Member(MEMBER_PRIORITY);
    layout.name = kernel.Member(MEMBER_NAME);
    layout.activations = kernel.Member(MEMBER_NUMACTIVATIONS);
    layout.preemptions = kernel.Member(MEMBER_NUMPREEMPTIONS);
    layout.stackSize = kernel.Member(MEMBER_STACKSIZE);
    layout.stackBottom = kernel.Member(MEMBER_PSTACKBOT);
    layout.execTotal = kernel.Member(MEMBER_EXECTOTAL);
    // The span is the furthest end of a present member: one at offset 40 with 4 bytes makes it at
    // least 44. The sampler fetches that many bytes per record and takes its fields from them, so
    // a Field added to the layout must be listed here too, or it may lie beyond what was fetched.
    for (const Field& f : {layout.next, layout.stackPointer, layout.stat, layout.priority,
                           layout.name, layout.activations, layout.preemptions, layout.stackSize,
                           layout.stackBottom, layout.execTotal}) {
        if (f.present()) {
            layout.recordSpan = std::max(layout.recordSpan, f.offset + f.size);
        }
    }
    // A span of exactly 1024 still passes. The check bounds what each task costs on every look.
    if (layout.recordSpan > kMaxRecordSpan) {
        return MakeError(Errc::kInput, "the program's task record (" + layout.typeName +
                                           ") has members " + std::to_string(layout.recordSpan) +
                                           " bytes apart: not the Velto kernel's task record");
    }
    return layout;
}

// Builds the kernel model from the symbols first, then applies the same checks and errors as
// above.
Result<TaskLayout> TaskLayout::Of(const SymbolSource& symbols) {
    return Of(KernelModel::Of(symbols));
}

}  // namespace velto::top
