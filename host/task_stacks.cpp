#include "host/task_stacks.h"

#include <array>

#include "plugin/le_word.h"

namespace velto {
namespace {

// One member of a task's record as a little-endian word of its size (at
// most 4); none when the program lacks it or its bytes cannot be read.
Result<std::optional<uint32_t>> ReadMember(const TaskView& task, const TaskType& type,
                                           const char* member, Target& target) {
    const auto extent = target.Symbols().Member(type.name, member);
    if (!extent || extent->size == 0 || extent->size > 4) {
        return std::optional<uint32_t>();
    }
    std::array<uint8_t, 4> bytes{};
    auto read = target.Memory().Read(task.id + extent->value, std::span(bytes).first(extent->size));
    if (!read) {
        return read.error();
    }
    if (*read != extent->size) {
        return std::optional<uint32_t>();
    }
    return std::optional<uint32_t>(LE_Word(bytes.data()));
}

}  // namespace

TaskType TaskTypeOf(const SymbolSource& symbols) {
    if (const auto size = symbols.TypeSize("OS_TASK_STRUCT"); size && *size != 0) {
        return {"OS_TASK_STRUCT", *size};
    }
    return {"OS_TASK", symbols.TypeSize("OS_TASK").value_or(0)};
}

Result<TaskStack> TaskStackOf(const TaskView& task, const TaskType& type, Target& target) {
    TaskStack stack;
    stack.pointer = task.stackPointer;
    auto base = ReadMember(task, type, "pStackBot", target);
    if (!base) {
        return base.error();
    }
    auto size = ReadMember(task, type, "StackSize", target);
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
    const TaskType type = TaskTypeOf(target.Symbols());
    std::vector<TaskStackEntry> entries;
    for (const TaskView& task : snapshot.tasks) {
        auto stack = TaskStackOf(task, type, target);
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
        entries.push_back({task.name.value_or(""), task.id, type.size, *stack, std::move(*judged)});
    }
    JudgeNeighbours(entries);
    std::vector<StackJudgement> out;
    for (TaskStackEntry& entry : entries) {
        out.push_back(std::move(entry.judgement));
    }
    return out;
}

}  // namespace velto
