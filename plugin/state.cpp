#include "plugin/state.h"

PLUGIN_STATE pluginState;
