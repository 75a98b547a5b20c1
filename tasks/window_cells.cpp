// Writes every cell of the task window from the snapshot.
#include "plugin/plugin.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

namespace {

enum COLUMN {
    COLUMN_NAME = 0,
    COLUMN_RUN_COUNT = 1,
    COLUMN_PRIORITY = 2,
    COLUMN_STATUS = 3,
    COLUMN_TIMEOUT = 4,
    COLUMN_STACK = 5,
    COLUMN_ID = 6,
    COLUMN_EVENTS = 7,
};

// The order in which a row's cells go to the host.
constexpr COLUMN COLUMN_ORDER[] = {COLUMN_ID,        COLUMN_PRIORITY, COLUMN_NAME,
                                   COLUMN_STATUS,    COLUMN_TIMEOUT,  COLUMN_STACK,
                                   COLUMN_RUN_COUNT, COLUMN_EVENTS};

bool IsUnset(uint32_t value) {
    return value == 0 || value == 0xFFFFFFFFu;
}

void BuildCell(char* cell, COLUMN column, const TASK_INFO& record) {
    switch (column) {
        case COLUMN_NAME:
            FMT_Print(cell, WINDOW_CELL_SIZE, "%s", IsUnset(record.Name) ? "N/A" : record.nameText);
            break;
        case COLUMN_RUN_COUNT:
            if (IsUnset(record.NumActivations)) {
                FMT_Print(cell, WINDOW_CELL_SIZE, "N/A");
            } else {
                FMT_Print(cell, WINDOW_CELL_SIZE, "%u", record.NumActivations);
            }
            break;
        case COLUMN_PRIORITY:
            FMT_Print(cell, WINDOW_CELL_SIZE, "%u", record.Priority);
            break;
        case COLUMN_STATUS:
            if (record.id == pluginState.currentTask) {
                FMT_Print(cell, WINDOW_CELL_SIZE, "%s", "Executing");
            } else {
                WINDOW_StatusText(cell, static_cast<uint8_t>(record.Stat));
            }
            break;
        case COLUMN_TIMEOUT:
            FMT_Print(cell, WINDOW_CELL_SIZE, "%d", static_cast<int32_t>(record.Timeout));
            break;
        case COLUMN_STACK:
            WINDOW_StackInfo(cell, &record);
            break;
        case COLUMN_ID:
            FMT_Print(cell, WINDOW_CELL_SIZE, "%X", record.id);
            break;
        case COLUMN_EVENTS:
            FMT_Print(cell, WINDOW_CELL_SIZE, "%X", record.Events);
            break;
    }
}

}  // namespace

int WINDOW_FillCells() {
    if (!API_IsCompatible()) {
        return -1;
    }
    const DEBUGGER_API& api = pluginState.hostApi;
    const VELTO_WINDOW window = api.GetTaskWindow(0);
    if (window == 0) {
        return -1;
    }
    char cell[WINDOW_CELL_SIZE];
    int row = 0;
    for (; row < pluginState.taskCount; ++row) {
        const TASK_INFO* record = pluginState.tasks[row];
        if (record == nullptr) {
            continue;
        }
        for (const COLUMN column : COLUMN_ORDER) {
            BuildCell(cell, column, *record);
            api.SetCellText(window, row, column, cell);
        }
    }
    api.SetCellText(window, row, COLUMN_NAME, "Idle");
    api.SetCellText(window, row, COLUMN_PRIORITY, "Idle");
    return 0;
}
