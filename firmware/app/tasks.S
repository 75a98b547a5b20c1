/*
 * Bodies of the demo tasks. Each loads its known register values and then
 * spins or blocks, so that a debugger can be checked against them: R4-R12
 * (and on the FPU port S0-S31 or S0-S15, and FPSCR) keep these values for as
 * long as the task lives. The stack pointer stays 8-byte aligned throughout.
 */
#include "demo.h"
#include "os_port.h"

    .syntax unified
#ifdef __thumb__
    .thumb
#define FUNC(name) .global name; .type name, %function; .thumb_func; name:
#else
    .arm
#define FUNC(name) .global name; .type name, %function; name:
#endif
#if OS_FPU && !defined(__ARM_FEATURE_MVE)
    .fpu fpv4-sp-d16
#endif

/* FPU tasks keep S16-S31 only where the kernel preserves them. */
#if OS_FPU && OS_FRAME_S16_S31
#define DEMO_SREG_LAST 31
#else
#define DEMO_SREG_LAST 15
#endif

.macro LOAD_CORE i
#if defined(__ARM_ARCH_6M__)
    /* ARMv6-M loads literals into R0-R7 only. */
    .irp n, 8, 9, 10, 11, 12
    ldr r0, =DEMO_REG(\i, \n)
    mov r\n, r0
    .endr
    .irp n, 4, 5, 6, 7
#else
    .irp n, 4, 5, 6, 7, 8, 9, 10, 11, 12
#endif
    ldr r\n, =DEMO_REG(\i, \n)
    .endr
.endm

.macro LOAD_FPU i, fpu
#if OS_FPU
    .if \fpu
    .irp k, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31
    .if \k <= DEMO_SREG_LAST
    ldr r0, =DEMO_SREG(\i, \k)
    vmov s\k, r0
    .endif
    .endr
    ldr r0, =DEMO_FPSCR(\i)
    vmsr fpscr, r0
#ifdef __ARM_FEATURE_MVE
    /* MVE: the predicate register VPR too, which the CPU keeps in the
     * extended exception frame beside FPSCR. */
    ldr r0, =DEMO_VPR(\i)
    vmsr p0, r0
#endif
    .endif
#endif
.endm

/* Spins for ever, counting in DemoSpinCount[i] with R0-R1 only. */
.macro DEMO_BODY_SPIN i, name, fpu
FUNC(Demo_\name)
    LOAD_FPU \i, \fpu
    LOAD_CORE \i
    ldr r0, =DemoSpinCount + 4 * \i
1:  ldr r1, [r0]
    adds r1, r1, #1
    str r1, [r0]
    b 1b
    .ltorg
    .size Demo_\name, . - Demo_\name
.endm

/* Calls a blocking service (arguments in R0-R2) again and again. */
.macro DEMO_BLOCKING i, name, fpu, service, a0, a1, a2
FUNC(Demo_\name)
    LOAD_FPU \i, \fpu
    LOAD_CORE \i
1:  ldr r0, =\a0
    ldr r1, =\a1
    ldr r2, =\a2
    bl \service
    b 1b
    .ltorg
    .size Demo_\name, . - Demo_\name
.endm

.macro DEMO_BODY_DELAY i, name, fpu
    DEMO_BLOCKING \i, \name, \fpu, OS_Delay, DEMO_DELAY_TICKS, 0, 0
.endm
.macro DEMO_BODY_EVENT i, name, fpu
    DEMO_BLOCKING \i, \name, \fpu, OS_WaitEvent, DEMO_EVENT_WAITED, 0, 0
.endm
.macro DEMO_BODY_SEMA i, name, fpu
    DEMO_BLOCKING \i, \name, \fpu, OS_SemaTake, DemoSema, 0, 0
.endm
.macro DEMO_BODY_MBOX_GET i, name, fpu
    DEMO_BLOCKING \i, \name, \fpu, OS_MailGet, DemoMboxEmpty, 0, 0
.endm
.macro DEMO_BODY_MBOX_PUT i, name, fpu
    DEMO_BLOCKING \i, \name, \fpu, OS_MailPutTimed, DemoMboxFull, 0x5678, DEMO_MBOX_PUT_TICKS
.endm
.macro DEMO_BODY_SUSPEND i, name, fpu
    DEMO_BLOCKING \i, \name, \fpu, OS_Suspend, TCB_\name, 0, 0
.endm

    .text
#define DEMO_TASK(i, name, prio, kind, fpu, stat) DEMO_BODY_##kind i, name, fpu
#include "tasks.def"
