// SPDX-License-Identifier: Apache-2.0
// The task-window update run on state 0, with its guard against a second
// caller.
#include "plugin/api_check.h"
#include "plugin/platform.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

namespace {

// Asks the running update to stop and waits for it, at most about 6 s. Only
// the atomic flags are touched: the running update holds the snapshot lock.
void WaitForRunningUpdate() {
    const uint64_t start = PLAT_MonotonicMs();
    pluginState.updateAbort.store(1);
    while (pluginState.updateBusy.load() != 0 &&
           (PLAT_MonotonicMs() - start) / 1000 <= WINDOW_WAIT_SECONDS) {
        PLAT_SleepMs(WINDOW_WAIT_POLL_MS);
    }
    pluginState.updateAbort.store(0);
}

}  // namespace

int RTOS_OnStateChange(int state) {
    if (state == 0) {
        WINDOW_Update();
    }
    return 0;
}

int WINDOW_Update() {
    if (API_TaskWindow() == 0) {
        return -1;
    }
    pluginState.updateAbort.store(0);
    if (pluginState.updateBusy.load() != 0) {
        WaitForRunningUpdate();
    }
    if (pluginState.updateBusy.exchange(1) != 0) {
        return -1;
    }
    {
        SNAPSHOT_GUARD guard;
        // Shrink to the "Idle" row while the target is read.
        pluginState.taskCount = 0;
        WINDOW_SyncRows();
        WINDOW_FillCells();
        TASKS_ReadGlobals();
        TASKS_ReadList();
        if (pluginState.updateAbort.load() != 0) {
            // A later update asked this one to stop; it fills the window.
            pluginState.taskCount = 0;
        } else {
            WINDOW_SyncRows();
            WINDOW_FillCells();
        }
    }
    pluginState.updateBusy.store(0);
    return 0;
}

void WINDOW_ResetWindow() {
    pluginState.updateBusy.store(0);
    pluginState.updateAbort.store(0);
}
