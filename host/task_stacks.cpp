// SPDX-License-Identifier: Apache-2.0
#include "host/task_stacks.h"

#include <algorithm>

namespace velto {
// Finds the bounds of each task's stack in the kernel's records and has the stacks judged, first
// each alone and then together. The work goes in stages: the record members are announced to the
// memory and read into bounds, then the next ranges are announced and the stacks judged, so that
// the memory can fetch many ranges at once. A failed read ends the work with its error, while a
// member without a value only leaves base and size empty; the two are set together or not at all.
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
                                                    std::optional<uint32_t> runningSp,
                                                    StackReads reads,
                                                    std::span<const ByteRange> alongside) {
    const KernelModel kernel = KernelModel::Of(target.Symbols());
    // The bounds of every record in one batch, then every bottom in one.
    std::vector<ByteRange> ahead;
    for (const TaskView& task : snapshot.tasks) {
        for (MEMBER_ID id : {MEMBER_PSTACKBOT, MEMBER_STACKSIZE}) {
            const Field f = kernel.Member(id);
            if (task.readable && f.present())
                ahead.push_back({task.id + f.offset, f.size});
        }
    }
    if (auto st = target.Memory().WillRead(JoinRanges(std::move(ahead))); !st) {
        return st.error();
    }
    std::vector<std::optional<TaskStack>> bounds;
    ahead.assign(alongside.begin(), alongside.end());
    for (const TaskView& task : snapshot.tasks) {
        if (!task.readable) {
            // The empty place keeps bounds in step with snapshot.tasks, since the judging loop
            // uses one index for both.
            bounds.emplace_back();
            continue;
        }
        auto stack = TaskStackOf(task, kernel, target.Memory());
        if (!stack) {
            return stack.error();
        }
        // A stack smaller than kStackBottomBytes is announced only up to its own size, so the
        // range does not run into whatever lies above it.
        if (reads == StackReads::kBottom && stack->base && stack->size) {
            ahead.push_back({*stack->base, std::min(kStackBottomBytes, *stack->size)});
        }
        bounds.push_back(*stack);
    }
    if (auto st = target.Memory().WillRead(JoinRanges(std::move(ahead))); !st) {
        return st.error();
    }
    std::vector<TaskStackEntry> entries;
    for (size_t i = 0; i < snapshot.tasks.size(); ++i) {
        const TaskView& task = snapshot.tasks[i];
        if (!task.readable) {
            StackJudgement unknown;
            unknown.evidence = "the task's record cannot be read";
            entries.push_back({task.name.value_or(""), task.id, 0, {}, std::move(unknown)});
            continue;
        }
        std::optional<TaskStack>& stack = bounds[i];
        // The pointer must be replaced before the judging below uses it. The stack holds a value
        // here because only unreadable tasks have an empty place in bounds, and those have been
        // dealt with above.
        if (task.current && runningSp) {
            stack->pointer = runningSp;
        }
        auto judged = reads == StackReads::kBottom ? JudgeStackBottom(*stack, target.Memory())
                                                   : JudgeStack(*stack, target.Memory());
        if (!judged) {
            return judged.error();
        }
        entries.push_back(
            {task.name.value_or(""), task.id, kernel.TaskTypeSize(), *stack, std::move(*judged)});
    }
    // Works on the whole list, so it waits until every task has its entry, and it must run before
    // the judgements are moved out.
    JudgeNeighbours(entries);
    std::vector<StackJudgement> out;
    for (TaskStackEntry& entry : entries) {
        out.push_back(std::move(entry.judgement));
    }
    return out;
}

}  // namespace velto
