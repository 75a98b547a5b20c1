// SPDX-License-Identifier: Apache-2.0
// The entries of the function table that belong to no subsystem.
#ifndef VELTO_ENTRY_ENTRIES_H
#define VELTO_ENTRY_ENTRIES_H

int RTOS_AcceptState(int state);  // 1 for state 0, else 0
int RTOS_NoOp();                  // 0
int RTOS_Init();                  // resets the state groups, adds the columns; 0

#endif
