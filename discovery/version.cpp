// SPDX-License-Identifier: Apache-2.0
// The kernel version, which selects the context-frame layouts.
#include <cstdio>

#include "discovery/discovery.h"
#include "discovery/layout_tables.h"
#include "plugin/state.h"

// A failed read leaves the version as it was (0 after RTOS_Init), which counts
// as older than every layout change. The host may have written part of a
// value before it reported the failure, so the read goes to a scratch word
// that replaces the version only on success.
void TARGET_ReadVersion() {
    uint32_t version = pluginState.osVersion;
    const int result =
        pluginState.hostApi.Evaluate(TARGET_VERSION_SYMBOL, &version, sizeof version);
    if (result <= 0) {
        std::printf("Warning: could not determine Velto version.\n");
        return;
    }
    pluginState.osVersion = version;
}
