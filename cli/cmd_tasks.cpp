// SPDX-License-Identifier: Apache-2.0
// velto tasks: the task window after one update, as a table or JSON.
#include <fmt/format.h>

#include <iostream>
#include <memory>

#include "cli/commands.h"
#include "host/input/inspection.h"
#include "host/json_text.h"
#include "host/plugin_driver.h"
#include "host/task_json.h"
#include "host/task_table.h"

namespace velto::cli {

// Ties the tasks subcommand to ShowTasks, which inspects an open input once and prints the
// snapshot with its stacks. The closure shares ownership of the options, so what parsing stores in
// them is still there when the command runs.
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
    // On failure nothing has gone to standard output yet, so a reader of the JSON does not get
    // half a document.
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
