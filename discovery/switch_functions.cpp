// SPDX-License-Identifier: Apache-2.0
// The kernel's task-switch functions, collected for the host.
#include "discovery/discovery.h"
#include "discovery/layout_tables.h"
#include "plugin/state.h"

static_assert(sizeof TARGET_SWITCH_FUNCTIONS / sizeof TARGET_SWITCH_FUNCTIONS[0] <=
                  SWITCH_INFO_SLOTS,
              "every task-switch function has a slot");

// Slots at the count and beyond keep what they held: the host is handed the
// count and reads only that many.
int TARGET_FindSwitchFunctions() {
    SWITCH_INFO& info = pluginState.switchInfo;
    info.count = 0;
    for (const char* name : TARGET_SWITCH_FUNCTIONS) {
        uint32_t address = 0;
        uint32_t size = 0;
        pluginState.hostApi.GetSymbolInfo(name, nullptr, &address, &size);
        if (address != 0) {
            info.address[info.count] = address;
            ++info.count;
        }
    }
    return 0;
}

int RTOS_GetSwitchInfo(SWITCH_INFO* out) {
    if (out == nullptr) {
        return -1;
    }
    *out = pluginState.switchInfo;
    return 0;
}
