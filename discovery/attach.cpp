// SPDX-License-Identifier: Apache-2.0
// RTOS_Attach: the discovery steps in their fixed order, then a request to
// refresh the snapshot on the next thread query.
#include "discovery/discovery.h"
#include "plugin/api_check.h"
#include "plugin/state.h"

int RTOS_Attach() {
    if (!API_IsCompatible()) {
        return -1;
    }
    TARGET_FindSwitchFunctions();
    TARGET_DiscoverLayout();
    TARGET_DetectPort();
    TARGET_ReadVersion();
    // Uses the task-switch symbols, the port and the version found above.
    TARGET_SetSwitchRange();
    pluginState.refreshPending = 1;
    return 0;
}
