// Placeholder entries until register reconstruction lands.
#include "regs/regs.h"

int RTOS_GetThreadRegs(uint32_t, void*, void*, uint8_t*, const char*, int) { return -1; }
int RTOS_GetThreadRegsWide(uint32_t, void*, void*, uint8_t*, const char*, int) { return -1; }
