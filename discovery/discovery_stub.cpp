// Placeholder entries until discovery lands: each returns its failure value.
#include "discovery/discovery.h"

int RTOS_Attach() { return -1; }
int RTOS_GetSwitchInfo(SWITCH_INFO*) { return -1; }
int TARGET_TestSwitchPc(uint32_t) { return 1; }
void TARGET_ResetLayout() {}
void TARGET_ResetPort() {}
