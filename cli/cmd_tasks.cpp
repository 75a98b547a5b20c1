// velto tasks: the task window after one update, as a table or JSON.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/json_text.h"
#include "cli/target_options.h"
#include "host/plugin_driver.h"
#include "host/task_table.h"

namespace velto::cli {
namespace {

nlohmann::ordered_json TasksJson(const Snapshot& snapshot,
                                 const std::vector<StackJudgement>& stacks) {
    auto tasks = nlohmann::ordered_json::array();
    for (size_t i = 0; i < snapshot.tasks.size(); ++i) {
        const TaskView& task = snapshot.tasks[i];
        nlohmann::ordered_json entry;
        entry["id"] = task.id;
        SetText(entry, "name", task.name);
        SetText(entry, "status", task.status);
        entry["priority"] = task.priority;
        entry["timeout"] = task.timeout;
        entry["run_count"] = task.runCount ? nlohmann::ordered_json(*task.runCount) : nullptr;
        entry["events"] = task.events;
        entry["stack_used"] = task.stackUsed ? nlohmann::ordered_json(*task.stackUsed) : nullptr;
        entry["stack_size"] = task.stackSize ? nlohmann::ordered_json(*task.stackSize) : nullptr;
        entry["stack_pointer"] =
            task.stackPointer ? nlohmann::ordered_json(*task.stackPointer) : nullptr;
        const auto percent = StackPercent(task);
        entry["stack_percent"] = percent ? nlohmann::ordered_json(*percent) : nullptr;
        entry["stack_alarm"] = StackAlarm(task);
        entry["current"] = task.current;
        entry["stack"] = StackJson(stacks.at(i));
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
                return OnTarget(*options, [&](OpenedTarget& target) {
                    return ShowTasks(*target.target, target.layout, *options);
                });
            }};
}

int ShowTasks(Target& target, const ProgramLayout& layout, const TargetOptions& options) {
    auto inspection = InspectTarget(target, layout, options);
    if (!inspection) {
        return Fail(inspection.error().message);
    }
    if (options.json) {
        std::cout << DumpDocument(TasksJson(inspection->snapshot, inspection->stacks));
    } else {
        std::cout << TasksTable(inspection->snapshot, inspection->stacks);
    }
    return 0;
}

}  // namespace velto::cli
