// SPDX-License-Identifier: Apache-2.0
// Target model discovery: what RTOS_Attach learns about the kernel.
#ifndef VELTO_DISCOVERY_DISCOVERY_H
#define VELTO_DISCOVERY_DISCOVERY_H

#include <cstdint>

#include "plugin/velto_abi.h"

int RTOS_Attach();                        // 0, or -1 for an incompatible host table
int RTOS_GetSwitchInfo(SWITCH_INFO* out);  // 0, or -1 for a null out

int TARGET_DiscoverLayout();
int TARGET_FindSwitchFunctions();
void TARGET_DetectPort();
void TARGET_ReadVersion();
int TARGET_SetSwitchRange();
// Places a task's saved PC relative to the task-switch code (per port).
int TARGET_TestSwitchPc(uint32_t pc);

// Resets of RTOS_Init for the layout and the port group.
void TARGET_ResetLayout();
void TARGET_ResetPort();

#endif
