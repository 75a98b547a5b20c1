// SPDX-License-Identifier: Apache-2.0
// velto regs: the registers of suspended tasks, rebuilt by the plug-in from
// the frames their task switches left on their stacks.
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

// The stack of each task shown, by its place in the snapshot.
nlohmann::ordered_json RegsJson(const std::vector<TaskRegisters>& all,
                                const input::Inspection& inspection) {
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
        const auto at = static_cast<size_t>(entry.task - inspection.snapshot.tasks.data());
        task["stack"] = StackJson(inspection.stacks.at(at));
        tasks.push_back(std::move(task));
    }
    nlohmann::ordered_json document;
    document["version"] = 1;
    document["tasks"] = std::move(tasks);
    return document;
}

}  // namespace

Command AddRegsCommand(CLI::App& velto) {
    auto options = std::make_shared<TargetOptions>();
    auto wanted = std::make_shared<std::vector<std::string>>();
    CLI::App* app = velto.add_subcommand(
        "regs", "Show the registers of suspended tasks, from the frames saved on their stacks");
    AddTargetOptions(*app, *options);
    app->add_option("--task", *wanted, "Only this task, by name or id (may be repeated)")
        ->type_name("ID|NAME");
    return {app, [options, wanted]() {
                return OnInput(SpecOf(*options), [&](input::Input& input) {
                    return ShowRegs(input, options->json, *wanted);
                });
            }};
}

int ShowRegs(input::Input& input, bool json, const std::vector<std::string>& wanted) {
    auto inspection = input::Inspect(input, Say);
    if (!inspection) {
        return Fail(inspection.error().message);
    }
    auto all = input::TasksRegisters(input, *inspection, wanted, Say);
    if (!all) {
        return Fail(all.error().message);
    }
    if (json) {
        std::cout << DumpDocument(RegsJson(*all, *inspection));
    } else {
        std::cout << RegsText(*all);
    }
    return 0;
}

}  // namespace velto::cli
