// SPDX-License-Identifier: Apache-2.0
// A task's name, read one character at a time through the host's evaluator.
#include "plugin/api_check.h"
#include "plugin/fmt.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

// Returns the length without the terminator: "Main" takes five evaluations and gives 4. After
// TASK_NAME_MAX characters without a terminator it returns that count and writes no '\0' itself.
// If an evaluation fails, the characters already stored stay in out.
int TASKS_ReadName(uint32_t address, char* out) {
    if (out == nullptr) {
        return -1;
    }
    if (!API_IsCompatible()) {
        return -1;
    }
    if (address == 0) {
        return -1;
    }
    for (int i = 0; i < TASK_NAME_MAX; ++i) {
        char expression[50];
        FMT_Print(expression, sizeof expression, "*((char*)0x%X)",
                  address + static_cast<uint32_t>(i));
        char character = 0;
        const int result = pluginState.hostApi.Evaluate(expression, &character, 1);
        if (result != 1) {
            return result;
        }
        out[i] = character;
        if (character == '\0') {
            return i;
        }
    }
    return TASK_NAME_MAX;
}
