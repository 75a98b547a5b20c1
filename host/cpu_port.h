// SPDX-License-Identifier: Apache-2.0
// The CPU a program's kernel port runs on, told by the task-switch probe
// symbol the port defines, as the plug-in tells it: the first of the
// Cortex-M4F, Cortex-M3 and generic Cortex-M probes the program has; none
// means the ARM (ARM7/ARM9) port.
#ifndef VELTO_HOST_CPU_PORT_H
#define VELTO_HOST_CPU_PORT_H

#include "host/target.h"

namespace velto {

struct CpuPort {
    bool mProfile = false;  // Cortex-M: xpsr; else ARM: cpsr
    // The port's frames may hold s0-s31 and fpscr (the generic Cortex-M port
    // serves cores with and without an FPU, and keeps them when a task saved them).
    bool fpu = false;
};

inline CpuPort PortOf(const SymbolSource& symbols) {
    if (symbols.Global("OS_SwitchAfterISR_CortexM4F")) {
        return {true, true};
    }
    if (symbols.Global("OS_SwitchAfterISR_CortexM3")) {
        return {true, false};
    }
    if (symbols.Global("OS_SwitchAfterISR_CortexM")) {
        return {true, true};
    }
    return {false, false};
}

}  // namespace velto

#endif
