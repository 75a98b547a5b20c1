// SPDX-License-Identifier: Apache-2.0
// The status text of a task from its Stat byte.
#include <cstring>

#include "plugin/fmt.h"
#include "tasks/tasks.h"

namespace {

constexpr uint8_t STAT_SUSPENDED = 0x03;
constexpr uint8_t STAT_TIMEOUT = 0x04;
constexpr uint8_t STAT_FLAGS = 0x07;
constexpr uint8_t STAT_WAIT_REASON = 0xF8;

struct WAIT_TEXT {
    uint8_t reason;  // Stat AND 0xF8
    const char* text;
};

constexpr WAIT_TEXT WAIT_TEXTS[] = {
    {0x08, "Waiting (event)"},
    {0x10, "Waiting (semaphore zero)"},
    {0x20, "Waiting (semaphore not zero)"},
    {0x30, "Waiting (queue)"},
    {0x38, "Waiting (mailbox is full)"},
    {0x40, "Waiting (mailbox is empty)"},
    {0x48, "Waiting (event object)"},
    {0xA0, "Waiting (memory pool)"},
};

const char* StatusText(uint8_t stat) {
    const uint8_t reason = stat & STAT_WAIT_REASON;
    if (reason == 0) {
        return (stat & STAT_FLAGS) == 0 ? "Ready" : "Suspended";
    }
    for (const WAIT_TEXT& entry : WAIT_TEXTS) {
        if (entry.reason == reason) {
            return entry.text;
        }
    }
    return (stat & STAT_SUSPENDED) != 0 ? "Suspended" : "Unknown";
}

}  // namespace

int WINDOW_StatusText(char* cell, uint8_t stat) {
    // The texts hold no '%', so each serves as its own format.
    FMT_Print(cell, WINDOW_CELL_SIZE, StatusText(stat));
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
