// SPDX-License-Identifier: Apache-2.0
// velto: inspect the tasks of a target that runs the Velto kernel, through
// the awareness plug-in, from the target's program and memory.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <vector>

#include "cli/commands.h"
#include "cli/stop_signals.h"
#include "cli/usage.h"
#include "host/text_escape.h"

namespace velto::cli {

// Parses the command line, runs the one command it names and turns the outcome into an exit code.
// main registers the manual and the commands on one CLI::App, and each Command pairs its
// subcommand with the function to run. The message helpers all go through Say to standard error,
// which leaves standard output to the commands.
void Say(const std::string& line) {
    std::fputs(("velto: " + TerminalSafe(line) + "\n").c_str(), stderr);
    std::fflush(stderr);
}

int Fail(const std::string& message) {
    Say(message);
    return EXIT_BAD_INPUT;
}

int FailUsage(const std::string& message, const std::string& command) {
    Say(message + " (see velto " + command + " --help)");
    return EXIT_USAGE;
}

void Warn(const std::string& message) {
    Say("warning: " + message);
}

}  // namespace velto::cli

int main(int argc, char** argv) {
    using namespace velto::cli;
    CLI::App app{"Inspect the tasks of a target that runs the Velto kernel.", "velto"};
    AddManual(app);
    app.require_subcommand(1, 1);
    const std::vector<Command> commands = {
        AddTasksCommand(app),  AddRegsCommand(app),   AddGdbserverCommand(app),
        AddDemoCommand(app),   AddReportCommand(app), AddTopCommand(app),
        AddTriageCommand(app), AddCoreCommand(app),   AddTraceCommand(app)};
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::Success& e) {
        // CLI11 derives Success from ParseError, so this handler must stand before the one for
        // usage errors. It receives the Success that --manual-page throws after printing.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return UsageError(app, e);
    }
    EndAtCtrlC();
    for (const Command& command : commands) {
        if (command.app->parsed()) {
            try {
                return ExitCodeAfter(command.run());
            } catch (const std::exception& e) {
                // An exception that leaves a command is reported through Fail, as one line.
                return ExitCodeAfter(Fail(e.what()));
            }
        }
    }
    return EXIT_USAGE;
}
