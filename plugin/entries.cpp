// Entries of the function table that belong to no subsystem, and the creation
// of the task window's columns. RTOS_Init lives here, in the plug-in frame,
// and reaches into every subsystem (their resets, the task window's
// columns): the plug-in's interface makes the frame the one place that
// wires the subsystems together, so that dependency is by design.
#include "discovery/discovery.h"
#include "plugin/plugin.h"
#include "plugin/state.h"
#include "plugin/window_columns.h"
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

int WINDOW_CreateColumns() {
    if (!API_IsCompatible()) {
        return -1;
    }
    const VELTO_WINDOW window = pluginState.hostApi.GetTaskWindow(0);
    if (window == 0) {
        return -1;
    }
    for (const char* title : WINDOW_COLUMN_TITLES) {
        pluginState.hostApi.AddColumn(window, title);
    }
    return 0;
}
