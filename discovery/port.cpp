// SPDX-License-Identifier: Apache-2.0
// CPU port detection: the first probe symbol present names the port.
#include <cstdio>

#include "discovery/discovery.h"
#include "plugin/state.h"

namespace {

constexpr int PORT_PROBE_SIZE = 56;

struct PORT_DESC {
    uint32_t id;
    char probe[PORT_PROBE_SIZE];
};

// Probed in this order; the PORT_UNKNOWN row ends the table.
const PORT_DESC PORT_TABLE[] = {
    {PORT_CORTEX_M4F, "OS_SwitchAfterISR_CortexM4F"},
    {PORT_CORTEX_M3, "OS_SwitchAfterISR_CortexM3"},
    {PORT_CORTEX_M, "OS_SwitchAfterISR_CortexM"},
    {PORT_ARM, "OS_SwitchAfterISR_ARM"},
    {PORT_UNKNOWN, ""},
};

}  // namespace

void TARGET_DetectPort() {
    pluginState.portSymbolAddr = 0;
    pluginState.portId = PORT_UNKNOWN;
    for (const PORT_DESC& row : PORT_TABLE) {
        if (row.id == PORT_UNKNOWN) {
            continue;
        }
        uint32_t size = 0;
        pluginState.hostApi.GetSymbolInfo(row.probe, nullptr, &pluginState.portSymbolAddr, &size);
        if (pluginState.portSymbolAddr != 0) {
            pluginState.portId = row.id;
            break;
        }
    }
    if (pluginState.portId == PORT_UNKNOWN) {
        std::printf("Warning: could not determine Velto port.\n");
        pluginState.portId = PORT_ARM;
    }
    // Code addresses carry the Thumb bit; 0xFFFFFFFF marks no address at all.
    if (pluginState.portSymbolAddr != 0xFFFFFFFFu) {
        pluginState.portSymbolAddr &= ~1u;
    }
}
