// SPDX-License-Identifier: Apache-2.0
// What RTOS_Init resets of the layout and the port group. The task type name,
// useOsGlobal, refreshPending and the port, its probe address, the switch
// range and the task-switch list stay until the next RTOS_Attach rewrites
// them, so RTOS_GetSwitchInfo keeps answering with the last attach's list.
#include <cstring>

#include "discovery/discovery.h"
#include "plugin/state.h"

void TARGET_ResetLayout() {
    pluginState.osGlobalAddr = 0;
    pluginState.osSwitch.address = 0;
    pluginState.osSwitchEnd.address = 0;
    std::memset(pluginState.members, 0, sizeof pluginState.members);
    std::memset(pluginState.globals, 0, sizeof pluginState.globals);
}

void TARGET_ResetPort() {
    pluginState.osVersion = 0;
}
