// SPDX-License-Identifier: Apache-2.0
// Bounded text formatter: every text the plug-in builds goes through it.
#ifndef VELTO_PLUGIN_FMT_H
#define VELTO_PLUGIN_FMT_H

#include <cstdarg>

// Writes at most size - 1 characters and a terminating zero into buffer
// (size >= 1). Conversions d u x X p c s; 32-bit integer arguments; widths
// pad with zeros; hexadecimal digits are uppercase; unrecognised conversions
// are dropped without consuming an argument. Returns the characters written.
int FMT_Print(char* buffer, int size, const char* format, ...);
int FMT_PrintV(char* buffer, int size, const char* format, va_list args);

#endif
