// SPDX-License-Identifier: Apache-2.0
// The four kernel globals of a refresh.
#include "plugin/api_check.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

namespace {

// Refreshes four kernel globals in pluginState, driven by tables that pair each global with the
// state field it fills. One loop serves both ways of locating them and stops at the first bad
// read, so fields read earlier keep their new values.
struct GLOBAL_READ {
    GLOBAL_ID global;
    uint32_t PLUGIN_STATE::*field;
};

// Read order inside OS_Global, and for the separate OS_p... symbols.
constexpr GLOBAL_READ READS_OS_GLOBAL[GLOBAL_COUNT] = {
    {GLOBAL_CURRENT_TASK, &PLUGIN_STATE::currentTask},
    {GLOBAL_TASK_LIST, &PLUGIN_STATE::taskListHead},
    {GLOBAL_ACTIVE_TASK, &PLUGIN_STATE::activeTask},
    {GLOBAL_TIME, &PLUGIN_STATE::osTime},
};
// Here the active task precedes the task list, so a failed task-list read leaves activeTask
// already refreshed, unlike in the order above.
constexpr GLOBAL_READ READS_SYMBOLS[GLOBAL_COUNT] = {
    {GLOBAL_CURRENT_TASK, &PLUGIN_STATE::currentTask},
    {GLOBAL_ACTIVE_TASK, &PLUGIN_STATE::activeTask},
    {GLOBAL_TASK_LIST, &PLUGIN_STATE::taskListHead},
    {GLOBAL_TIME, &PLUGIN_STATE::osTime},
};

}  // namespace

int TASKS_ReadGlobals() {
    // Cleared before any check, so a refresh that fails is no longer pending either.
    pluginState.refreshPending = 0;
    if (!API_IsCompatible()) {
        return -1;
    }
    const bool inOsGlobal = pluginState.useOsGlobal != 0;
    const GLOBAL_READ* reads = inOsGlobal ? READS_OS_GLOBAL : READS_SYMBOLS;
    for (int i = 0; i < GLOBAL_COUNT; ++i) {
        const MEMBER_INFO& record = pluginState.globals[reads[i].global];
        // With osGlobalAddr 0x20000000 and offset 8 the read goes to 0x20000008; separate symbols
        // carry a full address.
        const uint32_t address =
            inOsGlobal ? pluginState.osGlobalAddr + record.offset : record.address;
        const int result = TASKS_ReadField(address, record.size, &(pluginState.*reads[i].field));
        // The current task is a pointer and must come whole.
        const uint32_t expected = reads[i].global == GLOBAL_CURRENT_TASK ? 4u : record.size;
        if (result < 0 || static_cast<uint32_t>(result) != expected) {
            return -1;
        }
    }
    return 0;
}
