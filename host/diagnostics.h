// SPDX-License-Identifier: Apache-2.0
// Where a module's lines for the user go: one line at a time, without its
// line end (the CLI's standard error, a test's list, a server's log).
#ifndef VELTO_HOST_DIAGNOSTICS_H
#define VELTO_HOST_DIAGNOSTICS_H

#include <functional>
#include <string>

namespace velto {

using DiagnosticSink = std::function<void(const std::string&)>;

}  // namespace velto

#endif
