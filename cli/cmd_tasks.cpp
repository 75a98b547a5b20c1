// SPDX-License-Identifier: Apache-2.0
// velto tasks: the task window after one update, as a table or JSON.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/json_text.h"
#include "host/input/inspection.h"
#include "host/plugin_driver.h"
#include "host/task_table.h"

namespace velto::cli {
namespace {

nlohmann::ordered_json TasksJson(const Snapshot& snapshot,
                                 const std::vector<StackJudgement>& stacks) {
    auto tasks = nlohmann::ordered_json::array();
    for (size_t i = 0; i < snapshot.tasks.size(); ++i) {
        const TaskView& task = snapshot.tasks[i];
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
        entry["stack_alarm"] = stackRead && StackAlarm(task);
        entry["current"] = task.current;
        entry["readable"] = task.readable;
        entry["stack"] = StackJson(stack);
        tasks.push_back(std::move(entry));
    }
    nlohmann::ordered_json document;
    document["version"] = 1;
    document["current"] =
        snapshot.currentId != 0 ? nlohmann::ordered_json(snapshot.currentId) : nullptr;
    document["tasks"] = std::move(tasks);
    return document;
}

}  // namespace

Command AddTasksCommand(CLI::App& velto) {
    auto options = std::make_shared<TargetOptions>();
    CLI::App* app = velto.add_subcommand("tasks", "Show the task window: every task and its state");
    AddTargetOptions(*app, *options);
    return {app, [options]() {
                return OnInput(SpecOf(*options), [&](input::Input& input) {
                    return ShowTasks(input, options->json);
                });
            }};
}

int ShowTasks(input::Input& input, bool json) {
    auto inspection = input::Inspect(input, Say);
    if (!inspection) {
        return Fail(inspection.error().message);
    }
    if (json) {
        std::cout << DumpDocument(TasksJson(inspection->snapshot, inspection->stacks));
    } else {
        std::cout << TasksTable(inspection->snapshot, inspection->stacks);
    }
    return 0;
}

}  // namespace velto::cli
