// SPDX-License-Identifier: Apache-2.0
// CPU port detection: the first probe symbol present names the port
// (TARGET_PORT_PROBES, in its order).
#include <cstdio>

#include "discovery/discovery.h"
#include "discovery/layout_tables.h"
#include "plugin/state.h"

void TARGET_DetectPort() {
    pluginState.portSymbolAddr = 0;
    pluginState.portId = PORT_UNKNOWN;
    for (const PORT_PROBE& row : TARGET_PORT_PROBES) {
        uint32_t size = 0;
        pluginState.hostApi.GetSymbolInfo(row.symbol, nullptr, &pluginState.portSymbolAddr, &size);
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
