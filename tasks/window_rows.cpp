// SPDX-License-Identifier: Apache-2.0
// Brings the window's row count to one row per task plus the "Idle" row.
#include "plugin/api_check.h"
#include "plugin/fmt.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

// Changes only the difference between the present and the wanted count, and does nothing when they
// agree.
int WINDOW_SyncRows() {
    const VELTO_WINDOW window = API_TaskWindow();
    if (window == 0) {
        return -1;
    }
    const DEBUGGER_API& api = pluginState.hostApi;
    const int rows = api.GetRowCount(window);
    if (rows == pluginState.taskCount + 1) {
        return 0;
    }
    if (pluginState.taskCount == 0) {
        api.ClearRows(window, 0);
    }
    // With 2 rows and 3 tasks this adds r2 and r3. Both loops start from the count read above, so
    // at most one of them runs.
    for (int i = rows; i < pluginState.taskCount + 1; ++i) {
        char label[WINDOW_LABEL_SIZE];
        FMT_Print(label, sizeof label, "r%u", static_cast<uint32_t>(i));
        api.AddRow(window, label);
    }
    for (int i = rows; i > pluginState.taskCount + 1; --i) {
        api.RemoveRow(window, i);
    }
    return 0;
}
