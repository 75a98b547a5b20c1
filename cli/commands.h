// SPDX-License-Identifier: Apache-2.0
// The subcommands of velto. Each lives in a file of its own and registers
// itself on the application; after parsing, main runs the one chosen.
#ifndef VELTO_CLI_COMMANDS_H
#define VELTO_CLI_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "cli/target_options.h"
#include "host/plugin_driver.h"
#include "host/target.h"
#include "host/task_check.h"

namespace velto::cli {

// Exit codes: 0 success, 1 bad input or a failed target, 2 usage.
inline constexpr int EXIT_BAD_INPUT = 1;
inline constexpr int EXIT_USAGE = 2;

struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run;
};

Command AddTasksCommand(CLI::App& velto);
Command AddRegsCommand(CLI::App& velto);
Command AddGdbserverCommand(CLI::App& velto);
Command AddDemoCommand(CLI::App& velto);
Command AddTopCommand(CLI::App& velto);
Command AddReportCommand(CLI::App& velto);
Command AddTriageCommand(CLI::App& velto);
Command AddTraceCommand(CLI::App& velto);

// The work of velto tasks and velto regs on a target that is open already
// (velto demo shows both); they return the exit code.
// What the plug-in reports is checked against the program's layout, with a
// warning where it cannot be this program's task list. core: the CPU's
// registers of a core file, for the running task (may be null).
int ShowTasks(Target& target, const ProgramLayout& layout, const TargetOptions& options,
              const dump::CpuRegisters* core = nullptr);
int ShowRegs(Target& target, const ProgramLayout& layout, const TargetOptions& options,
             const std::vector<std::string>& wanted, const dump::CpuRegisters* core = nullptr);

// Prints "velto: line" as one line on standard error, the line made safe
// for the terminal (messages quote target text and file names): the one
// voice of every message of velto's.
void Say(const std::string& line);
// Prints "velto: warning: message" as one line on standard error.
void Warn(const std::string& message);

// Prints "velto: message" as one line on standard error; returns EXIT_BAD_INPUT.
int Fail(const std::string& message);
// A usage error found after parsing (options that do not go together):
// "velto: message (see velto COMMAND --help)"; returns EXIT_USAGE.
int FailUsage(const std::string& message, const std::string& command);

// The manual pages below each --help, and --version. Call it before the
// commands are added: they inherit its help formatter.
void AddManual(CLI::App& velto);

}  // namespace velto::cli

#endif
