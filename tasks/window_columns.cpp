// SPDX-License-Identifier: Apache-2.0
// The task window's columns, created once per RTOS_Init.
#include "plugin/window_columns.h"
#include "plugin/api_check.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

int WINDOW_CreateColumns() {
    const VELTO_WINDOW window = API_TaskWindow();
    if (window == 0) {
        return -1;
    }
    for (const char* title : WINDOW_COLUMN_TITLES) {
        pluginState.hostApi.AddColumn(window, title);
    }
    return 0;
}
