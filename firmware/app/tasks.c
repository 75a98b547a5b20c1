/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Bodies of the demo tasks. Each loads its known register values and then
 * spins or blocks, so that a debugger can be checked against them: R4-R12
 * (and on the FPU port S0-S31 or S0-S15, and FPSCR) keep these values for as
 * long as the task lives. This file is compiled with R4-R12 fixed
 * (-ffixed-rN) and without FPU code, so the compiler never touches them;
 * the kernel's services preserve R4-R11 as any callee does. The bodies
 * are plain C of several lines, for source stepping in a debugger.
 */
#include "demo.h"
#include "os.h"
#include "os_port.h"

/* DEMO_MVE (from the build): the FPU comes with MVE (Cortex-M55). The
 * compiler's MVE macro is off here: the file is built for the general
 * registers only. */
#ifndef DEMO_MVE
#define DEMO_MVE 0
#endif

#if OS_FPU && !DEMO_MVE
/* The FPU instructions below are those of FPv4-SP, which every Cortex-M FPU
 * has; on a CPU with MVE the command line's FPU (with VPR) stays. */
#define DEMO_FPU_DIRECTIVE ".fpu fpv4-sp-d16\n"
#else
#define DEMO_FPU_DIRECTIVE ""
#endif

/* FPU tasks keep S16-S31 only where the kernel preserves them. */
#if OS_FPU && OS_FRAME_S16_S31
#define DEMO_SREG_LAST 31
#else
#define DEMO_SREG_LAST 15
#endif

extern OS_CSEMA DemoSema;
extern OS_MAILBOX DemoMboxEmpty;
extern OS_MAILBOX DemoMboxFull;
extern volatile uint32_t DemoSpinCount[OS_MAX_TASKS];

#define DEMO_SET(reg, value) __asm volatile("mov " reg ", %0" ::"r"((uint32_t)(value)))
#define DEMO_SET_S(k, i)                                                                        \
    if ((k) <= DEMO_SREG_LAST) {                                                                \
        __asm volatile(DEMO_FPU_DIRECTIVE "vmov s" #k ", %0" ::"r"((uint32_t)DEMO_SREG(i, k))); \
    }
#if DEMO_MVE
/* MVE: the predicate register VPR too, which the CPU keeps in the extended
 * exception frame beside FPSCR. */
#define DEMO_SET_VPR(i) \
    __asm volatile(".arch_extension mve\n vmsr p0, %0" ::"r"((uint32_t)DEMO_VPR(i)))
#else
#define DEMO_SET_VPR(i) (void)0
#endif

/* S0-S31 (or S0-S15), FPSCR and on MVE VPR: task i's known values. Macros,
 * not inline functions: a debugger would show an inlined call as a frame
 * of its own. */
#if OS_FPU
#define DEMO_LOAD_FPU(i)                                                                      \
    do {                                                                                      \
        DEMO_SET_S(0, i) DEMO_SET_S(1, i) DEMO_SET_S(2, i) DEMO_SET_S(3, i) DEMO_SET_S(4, i); \
        DEMO_SET_S(5, i) DEMO_SET_S(6, i) DEMO_SET_S(7, i) DEMO_SET_S(8, i) DEMO_SET_S(9, i); \
        DEMO_SET_S(10, i) DEMO_SET_S(11, i) DEMO_SET_S(12, i) DEMO_SET_S(13, i);              \
        DEMO_SET_S(14, i) DEMO_SET_S(15, i) DEMO_SET_S(16, i) DEMO_SET_S(17, i);              \
        DEMO_SET_S(18, i) DEMO_SET_S(19, i) DEMO_SET_S(20, i) DEMO_SET_S(21, i);              \
        DEMO_SET_S(22, i) DEMO_SET_S(23, i) DEMO_SET_S(24, i) DEMO_SET_S(25, i);              \
        DEMO_SET_S(26, i) DEMO_SET_S(27, i) DEMO_SET_S(28, i) DEMO_SET_S(29, i);              \
        DEMO_SET_S(30, i) DEMO_SET_S(31, i);                                                  \
        __asm volatile(DEMO_FPU_DIRECTIVE "vmsr fpscr, %0" ::"r"((uint32_t)DEMO_FPSCR(i)));   \
        DEMO_SET_VPR(i);                                                                      \
    } while (0)
#else
#define DEMO_LOAD_FPU(i) (void)0
#endif

/* R4-R12: task i's known values. (A task starts with LR 0: a debugger's
 * backtrace ends at its function.) */
#define DEMO_LOAD_CORE(i)                 \
    do {                                  \
        DEMO_SET("r4", DEMO_REG(i, 4));   \
        DEMO_SET("r5", DEMO_REG(i, 5));   \
        DEMO_SET("r6", DEMO_REG(i, 6));   \
        DEMO_SET("r7", DEMO_REG(i, 7));   \
        DEMO_SET("r8", DEMO_REG(i, 8));   \
        DEMO_SET("r9", DEMO_REG(i, 9));   \
        DEMO_SET("r10", DEMO_REG(i, 10)); \
        DEMO_SET("r11", DEMO_REG(i, 11)); \
        DEMO_SET("r12", DEMO_REG(i, 12)); \
    } while (0)

/* The tasks of tasks.def, in its order; index and FPU use as there. */

/* Spins for ever, counting in DemoSpinCount[0]; round robin with WorkerB. */
void Demo_WorkerA(void) {
    DEMO_LOAD_FPU(0);
    DEMO_LOAD_CORE(0);
    volatile uint32_t* count = &DemoSpinCount[0];
    for (;;) {
        uint32_t n = *count;
        n = n + 1;
        *count = n;
    }
}

void Demo_WorkerB(void) {
    DEMO_LOAD_CORE(1);
    volatile uint32_t* count = &DemoSpinCount[1];
    for (;;) {
        const uint32_t n = *count + 1;
        *count = n;
    }
}

void Demo_Delay(void) {
    DEMO_LOAD_FPU(2);
    DEMO_LOAD_CORE(2);
    for (;;) {
        const OS_TIME ticks = DEMO_DELAY_TICKS;
        OS_Delay(ticks);
    }
}

/* Waits for event 0x80; holds event 0x01, which main() signalled. */
void Demo_EventWait(void) {
    DEMO_LOAD_CORE(3);
    for (;;) {
        const OS_TASK_EVENT wanted = DEMO_EVENT_WAITED;
        OS_WaitEvent(wanted);
    }
}

/* Takes a semaphore of count 0. */
void Demo_SemaWait(void) {
    DEMO_LOAD_CORE(4);
    for (;;) {
        OS_CSEMA* sema = &DemoSema;
        OS_SemaTake(sema);
    }
}

/* Reads an empty mailbox. */
void Demo_MboxGet(void) {
    DEMO_LOAD_CORE(5);
    for (;;) {
        OS_MAILBOX* mbox = &DemoMboxEmpty;
        OS_MailGet(mbox);
    }
}

/* Writes a full mailbox, with a timeout. */
void Demo_MboxPut(void) {
    DEMO_LOAD_FPU(6);
    DEMO_LOAD_CORE(6);
    for (;;) {
        const uint32_t message = 0x5678;
        OS_MailPutTimed(&DemoMboxFull, message, DEMO_MBOX_PUT_TICKS);
    }
}

/* Suspends itself. */
void Demo_Suspended(void) {
    DEMO_LOAD_CORE(7);
    for (;;) {
        extern OS_TASK TCB_Suspended;
        OS_Suspend(&TCB_Suspended);
    }
}
