// Plug-in frame: host-table check, the entries that belong to no subsystem,
// and the bounded text formatter.
#ifndef VELTO_PLUGIN_PLUGIN_H
#define VELTO_PLUGIN_PLUGIN_H

#include <cstdarg>
#include <cstdint>

#include "plugin/velto_abi.h"
#include "plugin/window_columns.h"

// 1 when hostApi has count 17 and no null slot; else prints
// "Warning: incompatible debugger API" (no line end) and returns 0.
int API_IsCompatible();

int RTOS_AcceptState(int state);  // 1 for state 0, else 0
int RTOS_NoOp();                  // 0
int RTOS_Init();                  // resets the state groups, adds the columns; 0

// Adds the eight task-window columns. 0, or -1 without a usable host or window.
int WINDOW_CreateColumns();

// Bounded formatter. Writes at most size - 1 characters and a terminating zero
// into buffer (size >= 1). Conversions d u x X p c s; 32-bit integer
// arguments; widths pad with zeros; hexadecimal digits are uppercase;
// unrecognised conversions are dropped without consuming an argument.
int FMT_Print(char* buffer, int size, const char* format, ...);
int FMT_PrintV(char* buffer, int size, const char* format, va_list args);

#endif
