// SPDX-License-Identifier: Apache-2.0
// The PC range of the task-switch code, and the test of a task's saved PC
// against it. All arithmetic is unsigned 32-bit and wraps.
#include "discovery/discovery.h"
#include "plugin/state.h"

namespace {

bool IsCortexPort(uint32_t port) {
    return port == PORT_CORTEX_M || port == PORT_CORTEX_M3 || port == PORT_CORTEX_M4F;
}

// ARM kernels from this version on save a longer frame; their switch point
// lies 12 bytes past the probe symbol.
constexpr uint32_t ARM_SWITCH_POINT_OFFSET = 12;

}  // namespace

int TARGET_SetSwitchRange() {
    PLUGIN_STATE& s = pluginState;
    s.switchStart = s.portSymbolAddr;
    s.switchEnd = s.portSymbolAddr + 4;
    if (s.portId == PORT_ARM && s.osVersion >= OS_VERSION_ARM_FULL_FRAME) {
        s.switchStart = s.portSymbolAddr + ARM_SWITCH_POINT_OFFSET;
        s.switchEnd = s.portSymbolAddr + ARM_SWITCH_POINT_OFFSET + 4;
    } else if (IsCortexPort(s.portId) && s.osVersion >= OS_VERSION_SWITCH_RANGE &&
               s.osSwitch.address != 0 && s.osSwitchEnd.address != 0) {
        s.switchStart = s.osSwitch.address;
        s.switchEnd = s.osSwitchEnd.address;
    }
    return 0;
}

// ARM: 1 when pc is the switch point. Cortex: 1 when pc lies outside the
// task-switch code. Any other port: 1.
int TARGET_TestSwitchPc(uint32_t pc) {
    const PLUGIN_STATE& s = pluginState;
    if (s.portId == PORT_ARM) {
        const uint32_t point = s.osVersion >= OS_VERSION_ARM_FULL_FRAME
                                   ? s.portSymbolAddr + ARM_SWITCH_POINT_OFFSET
                                   : s.portSymbolAddr;
        return pc == point ? 1 : 0;
    }
    if (IsCortexPort(s.portId)) {
        return (pc < s.switchStart || pc > s.switchEnd) ? 1 : 0;
    }
    return 1;
}
