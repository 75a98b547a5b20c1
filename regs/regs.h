// Task register reconstruction from the context frame saved on a task's stack.
#ifndef VELTO_REGS_REGS_H
#define VELTO_REGS_REGS_H

#include <cstdint>

#include "plugin/velto_abi.h"

// A frame layout: entry i names the word at the saved stack pointer + 4 * i.
typedef const char* const* FRAME_LAYOUT;

int RTOS_GetThreadRegs(uint32_t taskId, void* reserved, void* values, uint8_t* status,
                       const char* names, int count);
int RTOS_GetThreadRegsWide(uint32_t taskId, void* reserved, void* values, uint8_t* status,
                           const char* names, int count);
int REGS_GetTaskRegs(uint32_t taskId, void* values, uint8_t* status, const char* names, int count,
                     int slotWidth);

#endif
