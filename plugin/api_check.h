// SPDX-License-Identifier: Apache-2.0
// The check of the host's table that every entry makes before it calls the
// host, and the task window that the window's functions write to.
#ifndef VELTO_PLUGIN_API_CHECK_H
#define VELTO_PLUGIN_API_CHECK_H

#include "plugin/velto_abi.h"

// 1 when hostApi has count 17 and no null slot; else prints
// "Warning: incompatible debugger API" (no line end) and returns 0.
int API_IsCompatible();

// The host's task window: 0 without a compatible host table (after the
// warning of API_IsCompatible) or when the host has no window.
VELTO_WINDOW API_TaskWindow();

#endif
