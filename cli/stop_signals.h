// SPDX-License-Identifier: Apache-2.0
// Ctrl-C and the other signals that end velto: one handling for every
// command. Ctrl-C ends every command with EXIT_INTERRUPTED, as a shell
// reports a program that Ctrl-C ended. A command with nothing to finish
// ends at once (EndAtCtrlC, set by main before any command runs). A command
// with something to do first (give the terminal back, let the target go,
// write what it recorded) stops on the signals itself (StopOnSignals): the
// handler only sets stopRequested, the command's waits end, it finishes and
// returns, and main turns its exit code into EXIT_INTERRUPTED after Ctrl-C
// (ExitCodeAfter). The other signals keep the command's exit code.
#ifndef VELTO_CLI_STOP_SIGNALS_H
#define VELTO_CLI_STOP_SIGNALS_H

#include <atomic>
#include <csignal>
#include <initializer_list>

namespace velto::cli {

inline constexpr int EXIT_INTERRUPTED = 130;  // 128 + SIGINT

// Set by the signals StopOnSignals names (lock-free: safe in a handler).
extern std::atomic<bool> stopRequested;

// Ctrl-C ends velto at once with EXIT_INTERRUPTED.
void EndAtCtrlC();
// Each signal sets stopRequested (no restart, so that blocking waits end
// too); by default every signal that would end velto at once, Ctrl-\ too.
// SIGPIPE is ignored: a closed reader ends the output, not velto.
void StopOnSignals(std::initializer_list<int> signals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1,
                                                         SIGUSR2, SIGALRM});
// The command's exit code, or EXIT_INTERRUPTED once Ctrl-C came.
int ExitCodeAfter(int code);

}  // namespace velto::cli

#endif
