// SPDX-License-Identifier: Apache-2.0
// The command line's own voice for usage errors: checks of option values
// with velto's messages, and one line for every error CLI11 finds, naming
// what was not understood and pointing at the command's help. Usage errors
// exit 2; inputs that cannot be used exit 1 (commands.h).
#ifndef VELTO_CLI_USAGE_H
#define VELTO_CLI_USAGE_H

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "host/gdb/socket.h"

namespace velto::cli {

// HOST:PORT as gdb::ParseEndpoint takes it.
CLI::Validator EndpointCheck(gdb::EndpointForms forms = {});
// A number from lo to hi (in unit, for the message).
CLI::Validator NumberIn(double lo, double hi, const std::string& unit);
// One of the words.
CLI::Validator OneOf(std::vector<std::string> words);

// Prints the usage error as one line "velto: ..." and returns EXIT_USAGE.
int UsageError(const CLI::App& velto, const CLI::ParseError& error);

}  // namespace velto::cli

#endif
