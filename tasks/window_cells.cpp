// SPDX-License-Identifier: Apache-2.0
// Writes every cell of the task window from the snapshot.
#include "plugin/api_check.h"
#include "plugin/fmt.h"
#include "plugin/state.h"
#include "plugin/window_columns.h"
#include "tasks/tasks.h"

namespace {

// The order in which a row's cells go to the host.
constexpr WINDOW_COLUMN COLUMN_ORDER[] = {
    WINDOW_COLUMN_ID,      WINDOW_COLUMN_PRIORITY, WINDOW_COLUMN_NAME,      WINDOW_COLUMN_STATUS,
    WINDOW_COLUMN_TIMEOUT, WINDOW_COLUMN_STACK,    WINDOW_COLUMN_RUN_COUNT, WINDOW_COLUMN_EVENTS};

// Zero covers optional members that the kernel build lacks, since their fields are never read into
// the zeroed record. A counter that really is 0 therefore shows as "N/A" too.
bool IsUnset(uint32_t value) {
    return value == 0 || value == 0xFFFFFFFFu;
}

void BuildCell(char* cell, WINDOW_COLUMN column, const TASK_INFO& record) {
    switch (column) {
        case WINDOW_COLUMN_NAME:
            // The name comes from target memory, so it is passed as an argument and a '%' in it is
            // not taken as a format.
            FMT_Print(cell, WINDOW_CELL_SIZE, "%s", IsUnset(record.Name) ? "N/A" : record.nameText);
            break;
        case WINDOW_COLUMN_RUN_COUNT:
            if (IsUnset(record.NumActivations)) {
                FMT_Print(cell, WINDOW_CELL_SIZE, "N/A");
            } else {
                FMT_Print(cell, WINDOW_CELL_SIZE, "%u", record.NumActivations);
            }
            break;
        case WINDOW_COLUMN_PRIORITY:
            FMT_Print(cell, WINDOW_CELL_SIZE, "%u", record.Priority);
            break;
        case WINDOW_COLUMN_STATUS:
            // The running task is recognised by its id, and its Stat is not looked at.
            if (record.id == pluginState.currentTask) {
                FMT_Print(cell, WINDOW_CELL_SIZE, "%s", "Executing");
            } else {
                WINDOW_StatusText(cell, static_cast<uint8_t>(record.Stat));
            }
            break;
        case WINDOW_COLUMN_TIMEOUT:
            // Shown signed, so 0xFFFFFFFF appears as -1.
            FMT_Print(cell, WINDOW_CELL_SIZE, "%d", static_cast<int32_t>(record.Timeout));
            break;
        case WINDOW_COLUMN_STACK:
            // This cell can read the task's stack from the target, so building it costs more than
            // formatting the snapshot.
            WINDOW_StackInfo(cell, &record);
            break;
        case WINDOW_COLUMN_ID:
            FMT_Print(cell, WINDOW_CELL_SIZE, "%X", record.id);
            break;
        case WINDOW_COLUMN_EVENTS:
            FMT_Print(cell, WINDOW_CELL_SIZE, "%X", record.Events);
            break;
    }
}

}  // namespace

// Expects WINDOW_SyncRows to have run for the same taskCount, because it writes to rows 0 to
// taskCount without creating them.
int WINDOW_FillCells() {
    const VELTO_WINDOW window = API_TaskWindow();
    if (window == 0) {
        return -1;
    }
    const DEBUGGER_API& api = pluginState.hostApi;
    char cell[WINDOW_CELL_SIZE];
    // Declared outside the loop because its final value is the "Idle" row: three tasks fill rows 0
    // to 2 and "Idle" goes to row 3.
    int row = 0;
    for (; row < pluginState.taskCount; ++row) {
        const TASK_INFO* record = pluginState.tasks[row];
        // The row number still advances, so later tasks keep the row that matches their index.
        if (record == nullptr) {
            continue;
        }
        for (const WINDOW_COLUMN column : COLUMN_ORDER) {
            BuildCell(cell, column, *record);
            api.SetCellText(window, row, column, cell);
        }
    }
    api.SetCellText(window, row, WINDOW_COLUMN_NAME, "Idle");
    api.SetCellText(window, row, WINDOW_COLUMN_PRIORITY, "Idle");
    return 0;
}
