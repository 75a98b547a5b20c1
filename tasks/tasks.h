// SPDX-License-Identifier: Apache-2.0
// Task list: the snapshot with its thread queries, and the task window.
//
// Snapshot lock (PLAT_SnapshotLock / SNAPSHOT_GUARD, not recursive). A walk
// releases the records of the previous snapshot, so everything that reads
// `tasks`, `taskCount` or the snapshot's globals must hold the lock:
//   - The RTOS_ entries of this module (RTOS_GetNumThreads,
//     RTOS_GetCurrentThreadId, RTOS_GetThreadInfo) and WINDOW_Update take the
//     lock around their snapshot access. RTOS_OnStateChange takes it only
//     through WINDOW_Update.
//   - The TASKS_* and WINDOW_* helpers below either assume that the caller
//     holds the lock (TASKS_ReadGlobals, TASKS_ReadList, WINDOW_SyncRows,
//     WINDOW_FillCells) or touch no snapshot state and take none
//     (TASKS_ReadName, TASKS_ReadField, WINDOW_StatusText,
//     WINDOW_AppendTimeout, WINDOW_StackInfo, WINDOW_ResetWindow,
//     WINDOW_CreateColumns).
//     TASKS_ResetSnapshot is the exception: the reset of RTOS_Init, called
//     without the lock, takes it itself.
//   - A register request (REGS_GetTaskRegs) takes SNAPSHOT_GUARD for its whole
//     run and calls none of the lock-taking functions above.
// The update's own guard stays lock-free: updateBusy (test-and-set) and
// updateAbort are atomics. A second update waits on updateBusy without the
// lock, and the running walk, which holds the lock, polls updateAbort, so the
// abort cuts the walk short and neither side waits on the other.
#ifndef VELTO_TASKS_TASKS_H
#define VELTO_TASKS_TASKS_H

#include <cstdint>

#include "plugin/state.h"
#include "plugin/velto_abi.h"

// Snapshot.
int TASKS_ReadGlobals();  // lock held by the caller
int TASKS_ReadList();     // lock held by the caller
int TASKS_ReadName(uint32_t address, char* out);
int RTOS_GetNumThreads();
uint32_t RTOS_GetCurrentThreadId();
int RTOS_GetThreadInfo(int index, THREAD_INFO* info);
void TASKS_ResetSnapshot();  // reset of RTOS_Init: releases every record

// Reads size bytes (at most 4) of target memory at address into the low end
// of *field; bytes that the read does not deliver keep their value. Returns
// ReadMemory's result. No host-table check.
int TASKS_ReadField(uint32_t address, uint32_t size, uint32_t* field);

// Task window.
int RTOS_OnStateChange(int state);
// Adds the eight task-window columns. 0, or -1 without a usable host or window.
int WINDOW_CreateColumns();
int WINDOW_Update();
int WINDOW_SyncRows();   // lock held by the caller
int WINDOW_FillCells();  // lock held by the caller
int WINDOW_StatusText(char* cell, uint8_t stat);
void WINDOW_AppendTimeout(char* cell);
int WINDOW_StackInfo(char* cell, const TASK_INFO* record);
void WINDOW_ResetWindow();  // reset of RTOS_Init: clears both flags

constexpr int WINDOW_CELL_SIZE = 50;
constexpr int WINDOW_LABEL_SIZE = 10;
constexpr uint32_t WINDOW_STACK_READ_MAX = 1000000;
constexpr uint8_t WINDOW_STACK_FILL = 0xCD;
// How long a second update waits for the running one: it gives up once the
// elapsed whole seconds exceed this, i.e. after 6 s at the latest.
constexpr uint64_t WINDOW_WAIT_SECONDS = 5;
constexpr unsigned WINDOW_WAIT_POLL_MS = 5;

#endif
