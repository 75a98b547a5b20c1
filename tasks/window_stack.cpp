// The stack text of a task: bytes used of its stack, counted from the
// untouched fill pattern at the stack's low end.
#include <cstdlib>
#include <cstring>

#include "plugin/plugin.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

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
    // Zeroed, so that bytes a short read leaves out never count as fill, and
    // terminated at n for the scan.
    auto* buffer = static_cast<char*>(std::calloc(n + 1, 1));
    if (buffer == nullptr) {
        FMT_Print(cell, WINDOW_CELL_SIZE, "N/A @ 0x%X", record->pStack);
        return 0;
    }
    pluginState.hostApi.ReadMemory(record->pStackBot, n, buffer);
    static const char FILL[] = {static_cast<char>(WINDOW_STACK_FILL), '\0'};
    const uint32_t fill = static_cast<uint32_t>(std::strspn(buffer, FILL));
    FMT_Print(cell, WINDOW_CELL_SIZE, "%u / %u @ 0x%X", n - fill, record->StackSize,
              record->pStack);
    std::free(buffer);
    return 0;
}
