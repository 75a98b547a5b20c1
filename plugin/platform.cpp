// SPDX-License-Identifier: Apache-2.0
#include "plugin/platform.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <time.h>
#endif

// Maps clock, sleep, tokenizer and one process-wide lock to Win32 or POSIX calls, chosen at
// compile time. On both platforms a clock reading consults testClock first and falls back to the
// system clock when it is null. Being atomic, testClock can be swapped while other threads read
// the time.
static std::atomic<PLAT_CLOCK> testClock{nullptr};

void PLAT_SetClockForTest(PLAT_CLOCK clock) {
    testClock.store(clock);
}

static uint64_t SystemMonotonicMs();

uint64_t PLAT_MonotonicMs() {
    // Testing and calling one loaded copy means a concurrent reset to nullptr cannot slip in
    // between.
    const PLAT_CLOCK clock = testClock.load();
    return clock != nullptr ? clock() : SystemMonotonicMs();
}

#if defined(_WIN32)

static uint64_t SystemMonotonicMs() {
    return GetTickCount64();
}

void PLAT_SleepMs(unsigned ms) {
    Sleep(ms);
}

char* PLAT_StrTok(char* text, const char* delimiters, char** context) {
    return strtok_s(text, delimiters, context);
}

static SRWLOCK snapshotLock = SRWLOCK_INIT;

void PLAT_SnapshotLock() {
    AcquireSRWLockExclusive(&snapshotLock);
}
void PLAT_SnapshotUnlock() {
    ReleaseSRWLockExclusive(&snapshotLock);
}

#else

static uint64_t SystemMonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Nanoseconds are cut to whole milliseconds: 2 s and 3999999 ns give 2003.
    return static_cast<uint64_t>(now.tv_sec) * 1000u +
           static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

void PLAT_SleepMs(unsigned ms) {
    timespec delay{};
    // 1500 ms becomes 1 s and 500000000 ns; nanosleep rejects a tv_nsec of 1000000000 or more.
    delay.tv_sec = ms / 1000u;
    delay.tv_nsec = static_cast<long>(ms % 1000u) * 1000000L;
    // Resume after a signal with the time that remains; give up on any other error.
    while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
    }
}

char* PLAT_StrTok(char* text, const char* delimiters, char** context) {
    return strtok_r(text, delimiters, context);
}

static pthread_mutex_t snapshotLock = PTHREAD_MUTEX_INITIALIZER;

void PLAT_SnapshotLock() {
    pthread_mutex_lock(&snapshotLock);
}
void PLAT_SnapshotUnlock() {
    pthread_mutex_unlock(&snapshotLock);
}

#endif
