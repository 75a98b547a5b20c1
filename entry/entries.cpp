// SPDX-License-Identifier: Apache-2.0
// Entries of the function table that belong to no subsystem. RTOS_Init
// reaches into every subsystem (their resets, the task window's columns):
// the plug-in's interface makes the entry table the one place that wires the
// subsystems together, so that dependency is by design.
#include "entry/entries.h"

#include "discovery/discovery.h"
#include "tasks/tasks.h"

int RTOS_AcceptState(int state) {
    return state == 0 ? 1 : 0;
}

int RTOS_NoOp() {
    return 0;
}

int RTOS_Init() {
    TARGET_ResetLayout();
    TARGET_ResetPort();
    TASKS_ResetSnapshot();
    WINDOW_ResetWindow();
    WINDOW_CreateColumns();
    return 0;
}
