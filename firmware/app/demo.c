/* SPDX-License-Identifier: Apache-2.0 */
/* The demo application: tasks in every state the kernel has. */
#include "demo.h"
#include "faults.h"
#include "os.h"
#include "schedule.h"
#include "velto_trace.h"

/* tasks.def is expanded twice: here each row yields a prototype, a control block and a stack, and
   in main() the same row creates the task from them. */
#define DEMO_TASK(i, name, prio, kind, fpu, stat) \
    void Demo_##name(void);                       \
    OS_TASK TCB_##name;                           \
    static uint8_t Stack_##name[DEMO_STACK_SIZE] __attribute__((aligned(8)));
#include "tasks.def"
#undef DEMO_TASK

OS_CSEMA DemoSema;
OS_MAILBOX DemoMboxEmpty;
OS_MAILBOX DemoMboxFull;
volatile uint32_t DemoSpinCount[OS_MAX_TASKS];

/* Runs first, before every other task: a task that is renamed and ends,
 * so that the trace holds those events; gone before the others settle. */
#define DEMO_SCRATCH_STACK 256
OS_TASK TCB_Scratch;
static uint8_t Stack_Scratch[DEMO_SCRATCH_STACK] __attribute__((aligned(8)));

static void Demo_Scratch(void) {
    (void)VeltoTrace_MarkText("demo started");
    OS_SetTaskName(&TCB_Scratch, "ScratchDone");
    OS_TerminateTask(0);
}

int main(void) {
    OS_Init();
    const uint32_t trace = Demo_TraceSelection();
    (void)OS_TraceStart((trace & DEMO_TRACE_STREAMING) ? VT_MODE_STREAMING : VT_MODE_FLIGHT);
    if (trace & DEMO_TRACE_SCHEDULE) {
        uint8_t* const stacks[SCHED_TASKS] = {Stack_WorkerA, Stack_WorkerB, Stack_Delay,
                                              Stack_EventWait, Stack_SemaWait};
        Demo_CreateSchedule(stacks, DEMO_STACK_SIZE);
        OS_Start();
    }
#define DEMO_TASK(i, name, prio, kind, fpu, stat) \
    OS_CreateTask(&TCB_##name, #name, prio, Demo_##name, Stack_##name, sizeof(Stack_##name));
#include "tasks.def"
#undef DEMO_TASK
    DemoMboxFull.Msg = 0x1234;
    DemoMboxFull.Full = 1;
    OS_SignalEvent(&TCB_EventWait, DEMO_EVENT_PENDING);
    Demo_SetUpFault();
    OS_CreateTask(&TCB_Scratch, "Scratch", 250, Demo_Scratch, Stack_Scratch, sizeof(Stack_Scratch));
    OS_Start();
}
