// Placeholder until the bounded formatter lands: copies the format verbatim.
#include <cstring>

#include "plugin/plugin.h"

int FMT_PrintV(char* buffer, int size, const char* format, va_list) {
    int position = 0;
    for (; format[position] != '\0' && position + 1 < size; ++position) {
        buffer[position] = format[position];
    }
    buffer[position] = '\0';
    return position;
}

int FMT_Print(char* buffer, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int position = FMT_PrintV(buffer, size, format, args);
    va_end(args);
    return position;
}

void FMT_PutUnsigned(FMT_OUTPUT*, uint32_t, uint32_t, int) {}
