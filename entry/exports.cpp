// SPDX-License-Identifier: Apache-2.0
// The library's four exported functions and the plug-in's function table.
#include <cstring>

#include "discovery/discovery.h"
#include "entry/entries.h"
#include "plugin/fmt.h"
#include "plugin/state.h"
#include "plugin/velto_abi.h"
#include "regs/regs.h"
#include "tasks/tasks.h"

namespace {

constexpr uint32_t PLUGIN_INTERFACE_VERSION = 1;

// The initialisers are positional, so their order must follow the fields of PLUGIN_API; the
// leading PLUGIN_API_COUNT is the value PLUGIN_GetAPI compares the caller's count with.
const PLUGIN_API PLUGIN_TABLE = {
    PLUGIN_API_COUNT,
    0,
    RTOS_AcceptState,
    RTOS_GetNumThreads,
    RTOS_GetThreadInfo,
    RTOS_GetCurrentThreadId,
    RTOS_GetThreadRegs,
    RTOS_Init,
    RTOS_Attach,
    RTOS_NoOp,
    RTOS_OnStateChange,
    RTOS_GetSwitchInfo,
    RTOS_GetThreadRegsWide,
};

}  // namespace

extern "C" {

VELTO_EXPORT void PLUGIN_SetAPI(const DEBUGGER_API* api) {
    // The table is copied by value, so discovery code can call through pluginState.hostApi without
    // the caller's struct staying alive; a null pointer leaves the earlier table in place.
    if (api != nullptr) {
        std::memcpy(&pluginState.hostApi, api, sizeof(DEBUGGER_API));
    }
}

VELTO_EXPORT int PLUGIN_GetAPI(void* buffer, uint32_t count) {
    if (buffer == nullptr || count == 0) {
        return -1;
    }
    if (count == PLUGIN_API_COUNT) {
        std::memcpy(buffer, &PLUGIN_TABLE, sizeof(PLUGIN_API));
        return 0;
    }
    std::memset(buffer, 0, count);
    std::memcpy(buffer, &PLUGIN_TABLE, sizeof(PLUGIN_API));
    return 1;
}

VELTO_EXPORT int PLUGIN_GetVersion(uint32_t* version) {
    // A null pointer is tolerated: nothing is written and the result is still 0, where
    // PLUGIN_GetName answers -1.
    if (version != nullptr) {
        *version = PLUGIN_INTERFACE_VERSION;
    }
    return 0;
}

VELTO_EXPORT int PLUGIN_GetName(char* buffer, uint32_t size) {
    if (buffer == nullptr || size == 0) {
        return -1;
    }
    // The size is at most 2^31 - 1 in practice; clamp so the formatter's int
    // size never turns negative.
    const int bounded = size > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(size);
    // A size of 0x80000000 arrives here as 0x7FFFFFFF, while 16 passes unchanged.
    FMT_Print(buffer, bounded, "%s", "Velto");
    return 0;
}

}  // extern "C"
