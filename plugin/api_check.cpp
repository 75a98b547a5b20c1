// SPDX-License-Identifier: Apache-2.0
#include "plugin/api_check.h"

#include <cstdio>

#include "plugin/state.h"

int API_IsCompatible() {
    const DEBUGGER_API& api = pluginState.hostApi;
    // The array is sized by DEBUGGER_API_COUNT, so a slot left out of this list would leave a null
    // at its end and make every table fail the check.
    const void* const slots[DEBUGGER_API_COUNT] = {
        reinterpret_cast<const void*>(api.GetSymbolInfo),
        reinterpret_cast<const void*>(api.ReadMemory),
        reinterpret_cast<const void*>(api.GetTaskWindow),
        reinterpret_cast<const void*>(api.Evaluate),
        reinterpret_cast<const void*>(api.AddColumn),
        reinterpret_cast<const void*>(api.AddRow),
        reinterpret_cast<const void*>(api.ClearRows),
        reinterpret_cast<const void*>(api.unused7),
        reinterpret_cast<const void*>(api.RemoveRow),
        reinterpret_cast<const void*>(api.unused9),
        reinterpret_cast<const void*>(api.unused10),
        reinterpret_cast<const void*>(api.unused11),
        reinterpret_cast<const void*>(api.GetRowCount),
        reinterpret_cast<const void*>(api.SetCellText),
        reinterpret_cast<const void*>(api.unused14),
        reinterpret_cast<const void*>(api.unused15),
        reinterpret_cast<const void*>(api.unused16),
    };
    // The unused slots must be non-null as well; one null anywhere, or another count, refuses the
    // whole table.
    bool usable = api.count == DEBUGGER_API_COUNT;
    for (const void* slot : slots) {
        usable = usable && slot != nullptr;
    }
    if (!usable) {
        // No state records the warning, so it is printed again at each failed check.
        std::printf("Warning: incompatible debugger API");
        return 0;
    }
    return 1;
}

VELTO_WINDOW API_TaskWindow() {
    if (!API_IsCompatible()) {
        return 0;
    }
    // The window is asked for anew at every call and not kept, and only after the check has
    // passed.
    return pluginState.hostApi.GetTaskWindow(0);
}
