// SPDX-License-Identifier: Apache-2.0
// The formatter's own output record and digit writer, outside plugin/fmt.h:
// only the formatter and its tests use them.
#ifndef VELTO_PLUGIN_FMT_INTERNAL_H
#define VELTO_PLUGIN_FMT_INTERNAL_H

#include <cstdint>

struct FMT_OUTPUT {
    char* buffer;
    int size;
    int position;
};
// Appends value's digits in base 10 or 16, at least width of them.
void FMT_PutUnsigned(FMT_OUTPUT* out, uint32_t value, uint32_t base, int width);

#endif
