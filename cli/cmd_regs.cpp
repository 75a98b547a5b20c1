// SPDX-License-Identifier: Apache-2.0
// velto regs: the registers of suspended tasks, rebuilt by the plug-in from
// the frames their task switches left on their stacks.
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

// Registers the subcommand and, when it is run, opens the chosen target through OnInput and hands
// it to ShowRegs. ShowRegs inspects the input first, because the register step needs the
// inspection's result, and prints to standard output in one of two forms. The options live in
// shared pointers held by the returned closure, since parsing fills them after this function has
// returned.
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
    // Only the JSON form takes the snapshot and stacks; the text is made from the registers alone.
    if (json) {
        std::cout << DumpDocument(RegsJson(*all, inspection->snapshot, inspection->stacks));
    } else {
        std::cout << RegsText(*all);
    }
    return 0;
}

}  // namespace velto::cli
