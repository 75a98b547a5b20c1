// SPDX-License-Identifier: Apache-2.0
// The stack text of a task: bytes used of its stack, counted from the
// untouched fill pattern at the stack's low end.
#include <cstdlib>
#include <cstring>

#include "plugin/api_check.h"
#include "plugin/fmt.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

namespace {

// How many bytes at the start of bytes[0..n) still hold the fill pattern.
// Compares eight bytes at a time, four words per step, then the rest singly.
uint32_t WINDOW_CountFill(const unsigned char* bytes, uint32_t n) {
    constexpr uint64_t PATTERN = 0x0101010101010101ull * WINDOW_STACK_FILL;
    uint32_t i = 0;
    for (; n - i >= 32; i += 32) {
        uint64_t w[4];
        std::memcpy(w, bytes + i, sizeof w);
        if (((w[0] ^ PATTERN) | (w[1] ^ PATTERN) | (w[2] ^ PATTERN) | (w[3] ^ PATTERN)) != 0) {
            break;
        }
    }
    for (; n - i >= 8; i += 8) {
        uint64_t w;
        std::memcpy(&w, bytes + i, sizeof w);
        if (w != PATTERN) {
            break;
        }
    }
    while (i < n && bytes[i] == WINDOW_STACK_FILL) {
        ++i;
    }
    return i;
}

}  // namespace

int WINDOW_StackInfo(char* cell, const TASK_INFO* record) {
    if (record == nullptr) {
        return -1;
    }
    if (!API_IsCompatible()) {
        return -1;
    }
    if (record->pStackBot == 0xFFFFFFFFu || record->StackSize == 0) {
        FMT_Print(cell, WINDOW_CELL_SIZE, "N/A @ 0x%X", record->pStack);
        return 0;
    }
    const uint32_t n =
        record->StackSize < WINDOW_STACK_READ_MAX ? record->StackSize : WINDOW_STACK_READ_MAX;
    // Zeroed, so that bytes a short read leaves out never count as fill.
    auto* buffer = static_cast<char*>(std::calloc(n, 1));
    if (buffer == nullptr) {
        FMT_Print(cell, WINDOW_CELL_SIZE, "N/A @ 0x%X", record->pStack);
        return 0;
    }
    pluginState.hostApi.ReadMemory(record->pStackBot, n, buffer);
    const uint32_t fill = WINDOW_CountFill(reinterpret_cast<const unsigned char*>(buffer), n);
    FMT_Print(cell, WINDOW_CELL_SIZE, "%u / %u @ 0x%X", n - fill, record->StackSize,
              record->pStack);
    std::free(buffer);
    return 0;
}
