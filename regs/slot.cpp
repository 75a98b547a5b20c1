// SPDX-License-Identifier: Apache-2.0
// Reading one word of a saved frame, and the floating-point frame test.
#include "plugin/le_word.h"
#include "plugin/state.h"
#include "regs/regs.h"

int REGS_ReadSlot(uint32_t stackPointer, FRAME_LAYOUT layout, int count, const char* name,
                  uint32_t* out) {
    const DEBUGGER_READ_MEMORY readMemory = pluginState.hostApi.ReadMemory;
    if (name == nullptr || layout == nullptr || out == nullptr || stackPointer == 0 ||
        readMemory == nullptr) {
        return -1;
    }
    REGS_NAME_BUFFER normalized;
    const int slot = REGS_FindSlot(layout, count, REGS_NormalizeName(name, &normalized));
    if (slot < 0) {
        return -1;
    }
    // A word that does not come whole is no register value: the 0 of an
    // unreadable stack or half a word would pass for a saved register.
    uint8_t bytes[4] = {0, 0, 0, 0};
    *out = 0;
    if (readMemory(stackPointer + 4u * static_cast<uint32_t>(slot), 4, bytes) != 4) {
        return -1;
    }
    *out = LE_Word(bytes);
    return 0;
}

uint8_t REGS_HasFpuFrame(uint32_t stackPointer) {
    if (stackPointer == 0 || pluginState.hostApi.ReadMemory == nullptr) {
        return 0;
    }
    // The exception-return value saved in "LR" has bit 4 clear when the
    // hardware stacked the floating-point registers.
    // An unreadable word shows no floating-point frame.
    uint32_t excReturn = 0;
    if (REGS_ReadSlot(stackPointer, LAYOUT_CORTEX_M, LAYOUT_CORTEX_M_COUNT, "LR", &excReturn) !=
        0) {
        return 0;
    }
    return (excReturn & 0x10u) == 0 ? 1 : 0;
}
