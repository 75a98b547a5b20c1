// SPDX-License-Identifier: Apache-2.0
// Where velto top's refreshes go: JSON lines, plain-text frames (standard
// output is not a terminal), or the full-screen view with its keys. Each
// shows one refresh and then waits for the next, ending the wait early
// when the user quits or a signal asks velto top to stop.
#ifndef VELTO_CLI_TOP_OUTPUT_H
#define VELTO_CLI_TOP_OUTPUT_H

#include <chrono>
#include <memory>
#include <string>

#include "host/top/refresh.h"
#include "host/top/view.h"

namespace velto::cli {

class TopOutput {
  public:
    virtual ~TopOutput() = default;
    // Shows a refresh; false when the output is gone (a closed pipe).
    virtual bool Show(const top::Refresh& refresh) = 0;
    // Waits until `until`, unless the user quits or a signal comes (false).
    // While paused (the full-screen view's key), the wait goes on past it.
    virtual bool Wait(std::chrono::steady_clock::time_point until) = 0;
    // A line about the session in the view (a replay's end); none elsewhere.
    virtual void Note(const std::string&) {}
};

enum class OutputKind { kJson, kText, kScreen };

// The full-screen view falls back to nothing: nullptr when the terminal
// cannot be set up.
std::unique_ptr<TopOutput> MakeOutput(OutputKind kind);

}  // namespace velto::cli

#endif
