/* SPDX-License-Identifier: Apache-2.0 */
/*
 * A workload whose schedule follows from the tick alone, for the trace's
 * truth tests: every task's work between two kernel calls is far shorter
 * than a tick, and the one task that stays busy waits on the tick count.
 * The expected events come from tools/trace_schedule.py; under QEMU's
 * -icount the run is the same every time.
 *
 *   SchedTemp   40  renames itself, then ends itself
 *   SchedFast   30  mark 1 = round, OS_Delay(2); after SCHED_ROUNDS rounds
 *                   marks "schedule done", stops the recording, suspends
 *   SchedSlow   20  OS_Delay(3), then signals SchedWaiter
 *   SchedWaiter 10  waits for event 1
 *   SchedBusy    5  busy until the tick count moved by 2, then OS_Delay(3)
 * and the kernel idles when none is ready.
 */
#include "schedule.h"

#include "os.h"
#include "velto_trace.h"

#define SCHED_EVENT 0x01

extern volatile uint32_t DemoTraceSelect;

OS_TASK TCB_SchedTemp, TCB_SchedFast, TCB_SchedSlow, TCB_SchedWaiter, TCB_SchedBusy;

uint32_t Demo_TraceSelection(void) {
    const uint32_t word = DemoTraceSelect;
    return (word & 0xFFFF0000u) == DEMO_TRACE_SELECT_MAGIC ? word & 0xFFFFu : 0u;
}

static void Sched_Temp(void) {
    OS_SetTaskName(&TCB_SchedTemp, "SchedGone");
    OS_TerminateTask(0);
}

static void Sched_Fast(void) {
    for (uint32_t round = 0;; round++) {
        (void)VeltoTrace_Mark(1, round);
        if (round == SCHED_ROUNDS) {
            (void)VeltoTrace_MarkText("schedule done");
            VeltoTrace_Stop();
            OS_Suspend(&TCB_SchedFast);
        }
        OS_Delay(2);
    }
}

static void Sched_Slow(void) {
    for (;;) {
        OS_Delay(3);
        OS_SignalEvent(&TCB_SchedWaiter, SCHED_EVENT);
    }
}

static void Sched_Waiter(void) {
    for (;;) {
        OS_WaitEvent(SCHED_EVENT);
    }
}

static void Sched_Busy(void) {
    for (;;) {
        const OS_TIME start = OS_TIME_NOW;
        while ((OS_TIME)(OS_TIME_NOW - start) < 2) {
        }
        OS_Delay(3);
    }
}

void Demo_CreateSchedule(uint8_t* const stacks[SCHED_TASKS], uint32_t size) {
    OS_CreateTask(&TCB_SchedTemp, "SchedTemp", 40, Sched_Temp, stacks[0], size);
    OS_CreateTask(&TCB_SchedFast, "SchedFast", 30, Sched_Fast, stacks[1], size);
    OS_CreateTask(&TCB_SchedSlow, "SchedSlow", 20, Sched_Slow, stacks[2], size);
    OS_CreateTask(&TCB_SchedWaiter, "SchedWaiter", 10, Sched_Waiter, stacks[3], size);
    OS_CreateTask(&TCB_SchedBusy, "SchedBusy", 5, Sched_Busy, stacks[4], size);
}
