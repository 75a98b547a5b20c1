// SPDX-License-Identifier: Apache-2.0
#include "host/task_json.h"

#include "host/json_text.h"

namespace velto {

// Turns a task snapshot, or the registers gathered for chosen tasks, into an ordered JSON document
// with a version number and a tasks array. Both builders pair a task with its stack judgement by
// the task's index in snapshot.tasks, so the judgements must come from the same snapshot in the
// same order. A number that could not be read is written as null under its usual key, so that it
// is not mistaken for a real zero.
nlohmann::ordered_json TasksJson(const Snapshot& snapshot,
                                 const std::vector<StackJudgement>& stacks) {
    auto tasks = nlohmann::ordered_json::array();
    for (size_t i = 0; i < snapshot.tasks.size(); ++i) {
        const TaskView& task = snapshot.tasks[i];
        // at() throws when there are fewer judgements than tasks, where plain indexing would read
        // past the end.
        const StackJudgement& stack = stacks.at(i);
        // What failed reads left is no value: null, never their zeros.
        const auto known = [&](auto value) {
            return task.readable ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr);
        };
        const auto number = [](const std::optional<uint32_t>& value) {
            return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
        };
        // The plug-in counts a stack it could not read as used up.
        const bool stackRead = stack.used || !stack.size;
        nlohmann::ordered_json entry;
        entry["id"] = task.id;
        SetText(entry, "name", task.name);
        SetText(entry, "status", task.readable ? std::optional(task.status) : std::nullopt);
        entry["priority"] = known(task.priority);
        entry["timeout"] = known(task.timeout);
        entry["run_count"] = number(task.runCount);
        entry["events"] = known(task.events);
        entry["stack_used"] = stackRead ? number(task.stackUsed) : nullptr;
        entry["stack_size"] = number(task.stackSize);
        entry["stack_pointer"] = number(task.stackPointer);
        entry["stack_percent"] = stackRead ? number(StackPercent(task)) : nullptr;
        // The alarm is a plain true or false: a stack that was not read gives false, and the null
        // percentage beside it tells the two apart.
        entry["stack_alarm"] = stackRead && StackAlarm(task);
        entry["current"] = task.current;
        entry["readable"] = task.readable;
        entry["stack"] = StackJson(stack);
        tasks.push_back(std::move(entry));
    }
    nlohmann::ordered_json document;
    document["version"] = 1;
    // A current id of 0 stands for no running task and becomes null.
    document["current"] =
        snapshot.currentId != 0 ? nlohmann::ordered_json(snapshot.currentId) : nullptr;
    document["tasks"] = std::move(tasks);
    return document;
}

nlohmann::ordered_json RegsJson(const std::vector<TaskRegisters>& all, const Snapshot& snapshot,
                                const std::vector<StackJudgement>& stacks) {
    auto tasks = nlohmann::ordered_json::array();
    for (const TaskRegisters& entry : all) {
        nlohmann::ordered_json task;
        task["id"] = entry.task->id;
        SetText(task, "name", entry.task->name);
        task["current"] = entry.task->current;
        nlohmann::ordered_json registers = nlohmann::ordered_json::object();
        for (const SavedRegister& reg : entry.registers) {
            registers[reg.name] = reg.value ? nlohmann::ordered_json(*reg.value) : nullptr;
        }
        task["registers"] = std::move(registers);
        // The entry must point into snapshot.tasks itself, not at a copy: its distance from the
        // first element is the index of its judgement. An entry for the third task gives 2,
        // whatever its place in all.
        const auto at = static_cast<size_t>(entry.task - snapshot.tasks.data());
        task["stack"] = StackJson(stacks.at(at));
        tasks.push_back(std::move(task));
    }
    nlohmann::ordered_json document;
    document["version"] = 1;
    document["tasks"] = std::move(tasks);
    return document;
}

}  // namespace velto
