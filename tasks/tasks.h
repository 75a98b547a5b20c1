// Task list: the snapshot with its thread queries, and the task window.
#ifndef VELTO_TASKS_TASKS_H
#define VELTO_TASKS_TASKS_H

#include <cstdint>

#include "plugin/state.h"
#include "plugin/velto_abi.h"

// Snapshot.
int TASKS_ReadGlobals();
int TASKS_ReadList();
int TASKS_ReadName(uint32_t address, char* out);
int RTOS_GetNumThreads();
uint32_t RTOS_GetCurrentThreadId();
int RTOS_GetThreadInfo(int index, THREAD_INFO* info);
void TASKS_ResetSnapshot();  // reset of RTOS_Init: releases every record

// Task window.
int RTOS_OnStateChange(int state);
int WINDOW_Update();
int WINDOW_SyncRows();
int WINDOW_FillCells();
int WINDOW_StatusText(char* cell, uint8_t stat);
void WINDOW_AppendTimeout(char* cell);
int WINDOW_StackInfo(char* cell, const TASK_INFO* record);
void WINDOW_ResetWindow();  // reset of RTOS_Init: clears both flags

constexpr int WINDOW_CELL_SIZE = 50;

#endif
