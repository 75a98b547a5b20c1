// The kernel version, which selects the context-frame layouts.
#include <cstdio>

#include "discovery/discovery.h"
#include "plugin/state.h"

// A failed read leaves the version as it was (0 after RTOS_Init), which counts
// as older than every layout change.
void TARGET_ReadVersion() {
    const int result = pluginState.hostApi.Evaluate("OS_Version", &pluginState.osVersion,
                                                    sizeof pluginState.osVersion);
    if (result <= 0) {
        std::printf("Warning: could not determine Velto version.\n");
    }
}
