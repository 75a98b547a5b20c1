// SPDX-License-Identifier: Apache-2.0
// The subcommands of velto. Each lives in a file of its own and registers
// itself on the application; after parsing, main runs the one chosen.
#ifndef VELTO_CLI_COMMANDS_H
#define VELTO_CLI_COMMANDS_H

#include <CLI/CLI.hpp>

#include <functional>
#include <string>
#include <vector>

#include "cli/input_options.h"
#include "host/input/input.h"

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
Command AddCoreCommand(CLI::App& velto);
Command AddTraceCommand(CLI::App& velto);

// The work of velto tasks and velto regs on an input that is open already
// (velto demo shows both); they return the exit code. What the plug-in
// reports is checked against the program's layout, with a warning where it
// cannot be this program's task list.
int ShowTasks(input::Input& input, bool json);
int ShowRegs(input::Input& input, bool json, const std::vector<std::string>& wanted);

// Opens the input the spec names and runs show on it: show's exit code, or
// 1 with the reason said when it cannot be opened.
int OnInput(const input::InputSpec& spec, const std::function<int(input::Input&)>& show);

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
