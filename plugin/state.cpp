// SPDX-License-Identifier: Apache-2.0
#include "plugin/state.h"

PLUGIN_STATE pluginState;
