// SPDX-License-Identifier: Apache-2.0
// Portability layer: the few operating-system services the plug-in needs that
// differ between Linux and Windows.
#ifndef VELTO_PLUGIN_PLATFORM_H
#define VELTO_PLUGIN_PLATFORM_H

#include <cstdint>

// Milliseconds of a monotonic wall clock (not processor time); only
// differences between two readings mean anything.
uint64_t PLAT_MonotonicMs();

// Test seam: replaces the clock behind PLAT_MonotonicMs (nullptr restores the
// real one), so that tests of long waits need not sleep for real. The plug-in
// itself never calls it.
typedef uint64_t (*PLAT_CLOCK)();
void PLAT_SetClockForTest(PLAT_CLOCK clock);

// Sleeps the calling thread for about ms milliseconds.
void PLAT_SleepMs(unsigned ms);

// Re-entrant tokenizer with the contract of strtok_s / strtok_r: the first
// call passes the text, later calls pass nullptr and the same context.
char* PLAT_StrTok(char* text, const char* delimiters, char** context);

// The lock that keeps thread queries and register requests apart from a
// task-list walk on another thread. Not recursive.
void PLAT_SnapshotLock();
void PLAT_SnapshotUnlock();

// Scope guard for the snapshot lock.
struct SNAPSHOT_GUARD {
    SNAPSHOT_GUARD() { PLAT_SnapshotLock(); }
    ~SNAPSHOT_GUARD() { PLAT_SnapshotUnlock(); }
    SNAPSHOT_GUARD(const SNAPSHOT_GUARD&) = delete;
    SNAPSHOT_GUARD& operator=(const SNAPSHOT_GUARD&) = delete;
};

#endif
