// velto regs: the registers of suspended tasks, rebuilt by the plug-in from
// the frames their task switches left on their stacks.
#include <fmt/format.h>

#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>

#include "cli/commands.h"
#include "cli/target_options.h"
#include "host/cpu_port.h"
#include "host/live/live_target.h"
#include "host/plugin_driver.h"
#include "host/text.h"

namespace velto::cli {
namespace {

struct PortRegisters {
    std::string psr;   // "xpsr" on Cortex-M, "cpsr" on ARM
    bool fpu = false;  // the port's frames may hold s0-s31 and fpscr
};

// The port as the plug-in determines it.
PortRegisters PortRegistersOf(const SymbolSource& symbols) {
    const CpuPort port = PortOf(symbols);
    return {port.mProfile ? "xpsr" : "cpsr", port.fpu};
}

std::vector<std::string> RequestNames(const PortRegisters& port) {
    std::vector<std::string> names;
    for (int i = 0; i <= 12; ++i) {
        names.push_back(fmt::format("R{}", i));
    }
    names.insert(names.end(), {"SP", "LR", "PC", port.psr == "xpsr" ? "XPSR" : "CPSR"});
    if (port.fpu) {
        for (int i = 0; i <= 31; ++i) {
            names.push_back(fmt::format("S{}", i));
        }
        names.push_back("FPSCR");
    }
    return names;
}

std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

bool IsFloat(const std::string& name) {
    return (name[0] == 's' && name != "sp") || name == "fpscr";
}

// Drops the floating-point registers of a frame that holds none of them.
std::vector<SavedRegister> Shown(std::vector<SavedRegister> registers) {
    bool anyFloat = false;
    for (SavedRegister& reg : registers) {
        reg.name = Lower(reg.name);
        anyFloat = anyFloat || (IsFloat(reg.name) && reg.value);
    }
    if (!anyFloat) {
        std::erase_if(registers, [](const SavedRegister& reg) { return IsFloat(reg.name); });
    }
    return registers;
}

struct TaskRegisters {
    const TaskView* task;
    std::vector<SavedRegister> registers;
    bool fromCpu = false;  // a running task's registers, read from a live CPU
};

// The tasks asked for with --task (by name, or by id), else every suspended
// task (and the running one when its CPU can be asked), in the order of the
// task list.
Result<std::vector<const TaskView*>> Select(const Snapshot& snapshot,
                                            const std::vector<std::string>& wanted,
                                            bool withRunning) {
    std::vector<const TaskView*> selected;
    if (wanted.empty()) {
        for (const TaskView& task : snapshot.tasks) {
            if (!task.current || withRunning) {
                selected.push_back(&task);
            }
        }
        return selected;
    }
    std::vector<bool> chosen(snapshot.tasks.size());
    for (const std::string& text : wanted) {
        bool found = false;
        const auto id = ParseNumber(text);
        for (size_t i = 0; i < snapshot.tasks.size(); ++i) {
            const TaskView& task = snapshot.tasks[i];
            if ((task.name && *task.name == text) || (id && task.id == *id)) {
                chosen[i] = found = true;
            }
        }
        if (!found) {
            std::string names;
            for (const TaskView& task : snapshot.tasks) {
                names += (names.empty() ? "" : ", ") +
                         task.name.value_or(fmt::format("0x{:X}", task.id));
            }
            return MakeError(Errc::kInput, "no task '" + text + "' (tasks: " +
                                               (names.empty() ? "none" : names) + ")");
        }
    }
    for (size_t i = 0; i < snapshot.tasks.size(); ++i) {
        if (chosen[i]) {
            selected.push_back(&snapshot.tasks[i]);
        }
    }
    return selected;
}

std::string TaskTitle(const TaskView& task) {
    return fmt::format("{} (id 0x{:08X}){}", task.name.value_or("(no name)"), task.id,
                       task.current ? ", running" : "");
}

std::string RegsText(const std::vector<TaskRegisters>& all) {
    std::string out;
    for (const TaskRegisters& entry : all) {
        out += (out.empty() ? "" : "\n") + TaskTitle(*entry.task) + '\n';
        if (entry.task->current && !entry.fromCpu) {
            out += "  registers: in the CPU, not saved on the task's stack\n";
            continue;
        }
        for (const SavedRegister& reg : entry.registers) {
            out += fmt::format("  {:<6}{}\n", reg.name,
                               reg.value ? fmt::format("0x{:08X}", *reg.value) : "unavailable");
        }
    }
    if (all.empty()) {
        out = "no suspended tasks\n";
    }
    return out;
}

nlohmann::ordered_json RegsJson(const std::vector<TaskRegisters>& all) {
    auto tasks = nlohmann::ordered_json::array();
    for (const TaskRegisters& entry : all) {
        nlohmann::ordered_json task;
        task["id"] = entry.task->id;
        task["name"] = entry.task->name ? nlohmann::ordered_json(*entry.task->name) : nullptr;
        task["current"] = entry.task->current;
        nlohmann::ordered_json registers = nlohmann::ordered_json::object();
        for (const SavedRegister& reg : entry.registers) {
            registers[reg.name] = reg.value ? nlohmann::ordered_json(*reg.value) : nullptr;
        }
        task["registers"] = std::move(registers);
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
                auto target = OpenTarget(*options);
                if (!target) {
                    return Fail(target.error().message);
                }
                return ShowRegs(**target, *options, *wanted);
            }};
}

int ShowRegs(Target& target, const TargetOptions& options, const std::vector<std::string>& wanted) {
    auto plugin = PluginDriver::LoadPlugin(PluginPath(options));
    if (!plugin) {
        return Fail(plugin.error().message);
    }
    PluginDriver driver(*plugin, target);
    auto snapshot = driver.Inspect();
    if (!snapshot) {
        return Fail(snapshot.error().message);
    }
    auto* live = dynamic_cast<live::LiveTarget*>(&target);
    auto selected = Select(*snapshot, wanted, live != nullptr);
    if (!selected) {
        return Fail(selected.error().message);
    }
    const PortRegisters port = PortRegistersOf(target.Symbols());
    const std::vector<std::string> names = RequestNames(port);
    std::vector<TaskRegisters> all;
    for (const TaskView* task : *selected) {
        TaskRegisters entry{task, {}};
        if (task->current && live != nullptr) {
            // The running task's registers are the CPU's own.
            auto values = live->CpuRegisters(names);
            if (!values) {
                return Fail("cannot read the CPU's registers: " + values.error().message);
            }
            for (size_t i = 0; i < names.size(); ++i) {
                entry.registers.push_back({names[i], (*values)[i]});
            }
            entry.registers = Shown(std::move(entry.registers));
            entry.fromCpu = true;
        } else if (task->current) {
            // A running task's registers are the CPU's; its stack holds no
            // frame of them.
            for (const std::string& name : names) {
                entry.registers.push_back({name, std::nullopt});
            }
            entry.registers = Shown(std::move(entry.registers));
        } else {
            auto registers = driver.Registers(task->id, names);
            if (!registers && registers.error().code != Errc::kNotFound) {
                return Fail(registers.error().message);
            }
            if (!registers) {
                // One damaged task does not hide the others.
                std::cerr << "velto: " << registers.error().message << '\n';
                registers = std::vector<SavedRegister>();
                for (const std::string& name : names) {
                    registers->push_back({name, std::nullopt});
                }
            }
            entry.registers = Shown(std::move(*registers));
        }
        all.push_back(std::move(entry));
    }
    if (options.json) {
        std::cout << RegsJson(all).dump(2) << '\n';
    } else {
        std::cout << RegsText(all);
    }
    return 0;
}

}  // namespace velto::cli
