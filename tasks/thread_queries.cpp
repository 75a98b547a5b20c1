// SPDX-License-Identifier: Apache-2.0
// The host's thread queries, answered from the snapshot.
#include <cstring>

#include "plugin/api_check.h"
#include "plugin/platform.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

int RTOS_GetNumThreads() {
    if (!API_IsCompatible()) {
        return 0;
    }
    SNAPSHOT_GUARD guard;
    if (pluginState.refreshPending != 0) {
        TASKS_ReadGlobals();
        TASKS_ReadList();
    }
    return pluginState.taskCount;
}

uint32_t RTOS_GetCurrentThreadId() {
    if (!API_IsCompatible()) {
        return 0;
    }
    {
        SNAPSHOT_GUARD guard;
        if (pluginState.refreshPending != 0) {
            TASKS_ReadGlobals();
        }
    }
    // Read afresh: the running task changes between refreshes.
    const MEMBER_INFO& record = pluginState.globals[GLOBAL_CURRENT_TASK];
    const uint32_t address =
        pluginState.useOsGlobal != 0 ? pluginState.osGlobalAddr + record.offset : record.address;
    // A read that delivers less than the whole pointer would name a task
    // that does not exist: only a complete read gives an id.
    const uint32_t size = record.size < 4 ? record.size : 4;
    uint32_t value = 0;
    const int result = TASKS_ReadField(address, size, &value);
    if (result <= 0 || static_cast<uint32_t>(result) < size) {
        return 0;
    }
    return value;
}

int RTOS_GetThreadInfo(int index, THREAD_INFO* info) {
    if (!API_IsCompatible()) {
        return -1;
    }
    SNAPSHOT_GUARD guard;
    if (info == nullptr || index < 0 || index >= pluginState.taskCount ||
        pluginState.tasks[index] == nullptr) {
        return -1;
    }
    const TASK_INFO& record = *pluginState.tasks[index];
    info->id = record.id;
    info->isCurrent = record.id == pluginState.currentTask ? 1u : 0u;
    std::memset(info->name, 0, sizeof info->name);
    const size_t length = strnlen(record.nameText, sizeof record.nameText);
    std::memcpy(info->name, record.nameText, length < 254 ? length : 254);
    return 0;
}
