// SPDX-License-Identifier: Apache-2.0
// One target read into the low bytes of a 32-bit field.
#include "plugin/le_word.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

int TASKS_ReadField(uint32_t address, uint32_t size, uint32_t* field) {
    // The field's bytes, least significant first, so that a read of fewer
    // than four bytes lands at its low end and a short read leaves the rest.
    uint8_t bytes[4];
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<uint8_t>(*field >> (8 * i));
    }
    // Fields hold at most four bytes; discovery caps every size to that.
    const uint32_t count = size < 4 ? size : 4;
    const int result = pluginState.hostApi.ReadMemory(address, count, bytes);
    *field = LE_Word(bytes);
    return result;
}
