// SPDX-License-Identifier: Apache-2.0
// The CPU a program's kernel port runs on, told by the task-switch probe
// symbol the port defines, as the plug-in tells it: the first of the
// Cortex-M4F, Cortex-M3 and generic Cortex-M probes the program has; none
// means the ARM (ARM7/ARM9) port.
#ifndef VELTO_HOST_CPU_PORT_H
#define VELTO_HOST_CPU_PORT_H

#include <cstdint>

#include "host/target.h"
#include "plugin/velto_abi.h"

namespace velto {

struct CpuPort {
    bool mProfile = false;  // Cortex-M: xpsr; else ARM: cpsr
    // The port's frames may hold s0-s31 and fpscr (the generic Cortex-M port
    // serves cores with and without an FPU, and keeps them when a task saved them).
    bool fpu = false;
};

// The CPU of a port (PORT_...); an unknown port is taken as ARM.
inline CpuPort CpuPortOf(uint32_t port) {
    switch (port) {
        case PORT_CORTEX_M4F:
        case PORT_CORTEX_M:
            return {true, true};
        case PORT_CORTEX_M3:
            return {true, false};
        default:
            return {false, false};
    }
}

// The CPU of the program's port (host/kernel_model.h tells the port).
CpuPort PortOf(const SymbolSource& symbols);

}  // namespace velto

#endif
