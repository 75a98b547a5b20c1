// SPDX-License-Identifier: Apache-2.0
// The status text of a task from its Stat byte.
#include <cstring>

#include "plugin/fmt.h"
#include "plugin/status_texts.h"
#include "tasks/tasks.h"

int WINDOW_StatusText(char* cell, uint8_t stat) {
    // The texts hold no '%', so each serves as its own format.
    FMT_Print(cell, WINDOW_CELL_SIZE, STATUS_Text(stat));
    if ((stat & STAT_TIMEOUT) != 0) {
        WINDOW_AppendTimeout(cell);
    }
    return 0;
}

void WINDOW_AppendTimeout(char* cell) {
    static const char SUFFIX[] = ", with Timeout";
    const int length = static_cast<int>(strnlen(cell, WINDOW_CELL_SIZE - 1));
    int room = WINDOW_CELL_SIZE - 1 - length;
    const int suffixLength = static_cast<int>(sizeof SUFFIX - 1);
    if (room > suffixLength) {
        room = suffixLength;
    }
    std::memcpy(cell + length, SUFFIX, static_cast<size_t>(room));
    cell[length + room] = '\0';
}
