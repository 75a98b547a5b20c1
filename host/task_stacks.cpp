// SPDX-License-Identifier: Apache-2.0
#include "host/task_stacks.h"

namespace velto {
Result<TaskStack> TaskStackOf(const TaskView& task, const KernelModel& kernel,
                              MemorySource& memory) {
    TaskStack stack;
    stack.pointer = task.stackPointer;
    auto base = kernel.ReadMember(task.id, MEMBER_PSTACKBOT, memory);
    if (!base) {
        return base.error();
    }
    auto size = kernel.ReadMember(task.id, MEMBER_STACKSIZE, memory);
    if (!size) {
        return size.error();
    }
    // As the task window: a base of all ones or a size of 0 keeps no bounds.
    if (*base && **base != 0xFFFFFFFFu && *size && **size != 0) {
        stack.base = *base;
        stack.size = *size;
    }
    return stack;
}

Result<std::vector<StackJudgement>> JudgeTaskStacks(const Snapshot& snapshot, Target& target,
                                                    std::optional<uint32_t> runningSp) {
    const KernelModel kernel = KernelModel::Of(target.Symbols());
    std::vector<TaskStackEntry> entries;
    for (const TaskView& task : snapshot.tasks) {
        if (!task.readable) {
            StackJudgement unknown;
            unknown.evidence = "the task's record cannot be read";
            entries.push_back({task.name.value_or(""), task.id, 0, {}, std::move(unknown)});
            continue;
        }
        auto stack = TaskStackOf(task, kernel, target.Memory());
        if (!stack) {
            return stack.error();
        }
        if (task.current && runningSp) {
            stack->pointer = runningSp;
        }
        auto judged = JudgeStack(*stack, target.Memory());
        if (!judged) {
            return judged.error();
        }
        entries.push_back(
            {task.name.value_or(""), task.id, kernel.TaskTypeSize(), *stack, std::move(*judged)});
    }
    JudgeNeighbours(entries);
    std::vector<StackJudgement> out;
    for (TaskStackEntry& entry : entries) {
        out.push_back(std::move(entry.judgement));
    }
    return out;
}

}  // namespace velto
