/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Benchmark application for the test kernel: BENCH_TASKS tasks with 4 KiB
 * stacks. Two tasks share the CPU by round robin; all others sleep in
 * OS_Delay, so a halt finds both kinds of saved frame (preempted, blocked).
 * Task structures, stacks and names each lie in one array, as statically
 * allocated kernels usually keep them.
 */
#include "os.h"

#ifndef BENCH_TASKS
#error "BENCH_TASKS must be defined by the build"
#endif

#define BENCH_STACK_SIZE 4096
#define BENCH_SPINNERS 2

static OS_TASK BenchTask[BENCH_TASKS];
static uint8_t BenchStack[BENCH_TASKS][BENCH_STACK_SIZE] __attribute__((aligned(8)));
static char BenchName[BENCH_TASKS][12];
volatile uint32_t BenchSpinCount[BENCH_SPINNERS];

static void Spinner0(void) {
    for (;;) {
        BenchSpinCount[0]++;
    }
}

static void Spinner1(void) {
    for (;;) {
        BenchSpinCount[1]++;
    }
}

static void Sleeper(void) {
    for (;;) {
        OS_Delay(1000000);
    }
}

/* "Worker NN": no C library in this build. */
static void MakeName(char* out, unsigned i) {
    const char prefix[] = "Worker ";
    unsigned n = 0;
    for (; prefix[n] != '\0'; n++) {
        out[n] = prefix[n];
    }
    if (i >= 100) {
        out[n++] = (char)('0' + i / 100);
    }
    out[n++] = (char)('0' + i / 10 % 10);
    out[n++] = (char)('0' + i % 10);
    out[n] = '\0';
}

int main(void) {
    OS_Init();
    for (unsigned i = 0; i < BENCH_TASKS; i++) {
        MakeName(BenchName[i], i);
        void (*entry)(void) = i == 0 ? Spinner0 : i == 1 ? Spinner1 : Sleeper;
        /* Sleepers above the spinners, so each runs once and blocks. */
        OS_PRIO prio = i < BENCH_SPINNERS ? 100 : (OS_PRIO)(110 + i % 100);
        OS_CreateTask(&BenchTask[i], BenchName[i], prio, entry, BenchStack[i], BENCH_STACK_SIZE);
    }
    OS_Start();
}
