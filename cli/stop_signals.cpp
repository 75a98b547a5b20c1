// SPDX-License-Identifier: Apache-2.0
#include "cli/stop_signals.h"

#include <unistd.h>

namespace velto::cli {

std::atomic<bool> stopRequested{false};

namespace {

static_assert(std::atomic<bool>::is_always_lock_free);

volatile std::sig_atomic_t ctrlC = 0;

extern "C" void EndNow(int) {
    ::_exit(EXIT_INTERRUPTED);
}

extern "C" void RequestStop(int signal) {
    if (signal == SIGINT) {
        ctrlC = 1;
    }
    stopRequested = true;
}

void Handle(int signal, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

}  // namespace

void EndAtCtrlC() {
    struct sigaction current {};
    sigaction(SIGINT, nullptr, &current);
    // A Ctrl-C ignored by whoever started velto (a background job of a
    // shell without job control) stays ignored.
    if (current.sa_handler != SIG_IGN) {
        Handle(SIGINT, EndNow);
    }
}

void StopOnSignals(std::initializer_list<int> signals) {
    for (int signal : signals) {
        Handle(signal, RequestStop);
    }
    std::signal(SIGPIPE, SIG_IGN);
}

int ExitCodeAfter(int code) {
    return ctrlC ? EXIT_INTERRUPTED : code;
}

}  // namespace velto::cli
