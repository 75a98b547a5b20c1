/* SPDX-License-Identifier: Apache-2.0 */
/* The demo application: tasks in every state the kernel has. */
#include "demo.h"
#include "faults.h"
#include "os.h"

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

int main(void) {
    OS_Init();
#define DEMO_TASK(i, name, prio, kind, fpu, stat) \
    OS_CreateTask(&TCB_##name, #name, prio, Demo_##name, Stack_##name, sizeof(Stack_##name));
#include "tasks.def"
#undef DEMO_TASK
    /* Filled by hand before the kernel starts, so Demo_MboxPut finds the mailbox full and waits
       with its 0x5678. */
    DemoMboxFull.Msg = 0x1234;
    DemoMboxFull.Full = 1;
    OS_SignalEvent(&TCB_EventWait, DEMO_EVENT_PENDING);
    Demo_SetUpFault();
    OS_Start();
}
