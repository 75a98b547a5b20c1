/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Cortex-M task switch (PendSV) and the entries of the blocking services.
 */
#include "os_port.h"

    .syntax unified
    .thumb
    .cfi_sections .debug_frame   /* the unwind information a debugger reads */
/* The FPU instructions below are those of FPv4-SP, which every Cortex-M FPU
 * has; on a CPU with MVE the command line's FPU (with VPR) stays. */
#if OS_FPU && !defined(__ARM_FEATURE_MVE)
    .fpu fpv4-sp-d16
#endif

/* Kernel lock: BASEPRI where the CPU has it, else PRIMASK. */
.macro OS_LOCK
#if OS_ARMV6M
    cpsid i
#else
    movs r1, #OS_BASEPRI_KERNEL
    msr basepri, r1
    isb
#endif
.endm
.macro OS_UNLOCK
#if OS_ARMV6M
    cpsie i
#else
    movs r1, #0
    msr basepri, r1
    isb
#endif
.endm

#ifdef OS_SEPARATE_GLOBALS
#define OS_CURRENT_ADDR OS_pCurrentTask
#else
#define OS_CURRENT_ADDR OS_Global
#endif

#if OS_FPU
#define OS_SWITCH_FN OS_ChangeTask_VFP
#else
#define OS_SWITCH_FN OS_ChangeTask_STD
#endif
#if defined(OS_PROBE_CORTEX_M)
#define OS_PROBE OS_SwitchAfterISR_CortexM
#elif OS_FPU
#define OS_PROBE OS_SwitchAfterISR_CortexM4F
#else
#define OS_PROBE OS_SwitchAfterISR_CortexM3
#endif

    .text

/* The trace hooks of PendSV's entry and exit: C functions, which keep
 * R4-R11; LR (EXC_RETURN) is kept around the call. */
.macro OS_TRACE_PENDSV hook
    push {r0, lr}
    movs r0, #OS_EXC_PENDSV
    bl \hook
#if OS_ARMV6M
    pop {r0, r1}
    mov lr, r1
#else
    pop {r0, lr}
#endif
.endm

/* PendSV: every task switch. r2 = kind of switch-out. */
    .global PendSV_Handler
    .type PendSV_Handler, %function
    .thumb_func
PendSV_Handler:
    OS_TRACE_PENDSV VeltoTrace_IsrEnter
    ldr r1, =OS__SwitchKind
    ldr r2, [r1]
    movs r3, #0
    str r3, [r1]
    cmp r2, #0
    bne 0f
    movs r2, #OS_SWITCH_PREEMPTED
0:

    .global OS_SWITCH_FN
    .type OS_SWITCH_FN, %function
    .thumb_func
OS_SWITCH_FN:
    OS_LOCK
    ldr r1, =OS_CURRENT_ADDR
    ldr r1, [r1]
    cmp r1, #0
    beq .Lrestore
    mrs r0, psp
#if OS_FPU
    tst lr, #0x10
    bne 1f
#if OS_FRAME_S16_S31
    vstmdb r0!, {s16-s31}        /* also stores the lazily reserved S0-S15, FPSCR */
#else
    vmov.f32 s0, s0              /* makes the CPU store the reserved S0-S15, FPSCR */
#endif
1:
#endif
#if OS_FRAME_SHIFT8
    /* Move the exception frame 8 bytes down. */
    movs r3, #8
#if OS_FPU
    tst lr, #0x10
    it eq
    moveq r3, #26
#endif
    mov r1, r0
2:  ldr r12, [r1]
    str r12, [r1, #-8]
    adds r1, r1, #4
    subs r3, r3, #1
    bne 2b
    subs r0, r0, #8
#endif
#if OS_ARMV6M
    /* No STMDB, and STMIA of low registers only: R8-R11 and EXC_RETURN go
     * through R3-R7 once those are saved. Same frame as below. */
    subs r0, r0, #40
    stmia r0!, {r3-r7}
    mov r3, r8
    mov r4, r9
    mov r5, r10
    mov r6, r11
    mov r7, lr
    stmia r0!, {r3-r7}
    subs r0, r0, #40
#elif OS_FRAME_EXC_RETURN
    stmdb r0!, {r3-r11, lr}      /* slot 0 is filled in by OS__SaveContext */
#else
    stmdb r0!, {r3-r11}
#endif
    mov r1, r2
    bl OS__SaveContext

.Lrestore:
    .global OS_PROBE
    .type OS_PROBE, %function
#if OS_SWITCH_RANGE
    .thumb_func
OS_PROBE:
#endif
    bl OS__NextTask              /* r0 = context of the next task */
#if OS_ARMV6M
    adds r0, r0, #20
    ldmia r0!, {r3-r7}           /* R8-R11, EXC_RETURN */
    mov r8, r3
    mov r9, r4
    mov r10, r5
    mov r11, r6
    mov lr, r7
    mov r1, r0
    subs r0, r0, #40
    ldmia r0!, {r3-r7}           /* CTRS, R4-R7 */
    mov r0, r1
#elif OS_FRAME_EXC_RETURN
    ldmia r0!, {r3-r11, lr}
#else
    ldmia r0!, {r3-r11}
    ldr lr, =0xFFFFFFFD
#endif
#if OS_FRAME_SHIFT8
    /* Move the exception frame back up by 8 bytes, highest word first. */
    movs r3, #8
#if OS_FPU
    tst lr, #0x10
    it eq
    moveq r3, #26
#endif
    add r1, r0, r3, lsl #2
3:  ldr r12, [r1, #-4]!
    str r12, [r1, #8]
    subs r3, r3, #1
    bne 3b
    adds r0, r0, #8
#endif
#if OS_FRAME_S16_S31
    tst lr, #0x10
    it eq
    vldmiaeq r0!, {s16-s31}
#endif
    msr psp, r0
    OS_UNLOCK
    OS_TRACE_PENDSV VeltoTrace_IsrExit
    bx lr
    .size OS_SWITCH_FN, . - OS_SWITCH_FN
    .size PendSV_Handler, . - PendSV_Handler
    .ltorg

/* Where a blocking call gives up the CPU: an exception whose return address
 * lies in the switch code, with the caller's R4-R11, SP (but for PUSH8) and
 * LR. An SVC where the lock is BASEPRI; under PRIMASK an SVC would escalate
 * to HardFault, so ARMv6-M pends PendSV itself and lets it in by unlocking:
 * the CPU takes it before the next instruction, which is the return address. */
.macro OS_GIVE_UP_CPU
#if OS_ARMV6M
    ldr r0, =OS__SwitchKind
    movs r1, #OS_SWITCH_BLOCKED
    str r1, [r0]
    ldr r0, =0xE000ED04          /* ICSR */
    ldr r1, =0x10000000          /* PENDSVSET */
    str r1, [r0]
    cpsie i
#else
    svc #0
#endif
.endm
#if OS_SWITCH_RANGE
    .global OS_Switch
    .type OS_Switch, %function
    .thumb_func
OS_Switch:
#if OS_SWITCH_PUSH8
    push {r4, lr}
    OS_GIVE_UP_CPU
    .global OS_Switch_End
    .type OS_Switch_End, %function
    .thumb_func
OS_Switch_End:
    pop {r4, pc}
#else
    OS_GIVE_UP_CPU
    .global OS_Switch_End
    .type OS_Switch_End, %function
    .thumb_func
OS_Switch_End:
    bx lr
#endif
    .size OS_Switch_End, . - OS_Switch_End
    .size OS_Switch, . - OS_Switch
#define OS_BLOCK_ENTRY OS_Switch
#else
    .type OS__SwitchFromTask, %function
    .thumb_func
OS__SwitchFromTask:
    OS_GIVE_UP_CPU
    .thumb_func
OS_PROBE:
    bx lr
    .size OS_PROBE, . - OS_PROBE
    .size OS__SwitchFromTask, . - OS__SwitchFromTask
#define OS_BLOCK_ENTRY OS__SwitchFromTask
#endif

/* Blocking service: the C half decides under the lock; on 1 the task
 * switches away with the lock still held (the SVC releases it). The switch
 * is called, so that a blocked task's return address lies in the service
 * it waits in: a debugger's backtrace of it starts there. */
.macro OS_BLOCKING name, prep
    .global \name
    .type \name, %function
    .thumb_func
\name:
    .cfi_startproc
    push {r4, lr}
    .cfi_def_cfa_offset 8
    .cfi_offset r4, -8
    .cfi_offset lr, -4
    bl \prep
    cmp r0, #0
    beq 1f
    bl OS_BLOCK_ENTRY
1:  pop {r4, pc}
    .cfi_endproc
    .size \name, . - \name
.endm

    OS_BLOCKING OS_Delay, OS__DelayPrep
    OS_BLOCKING OS_WaitEvent, OS__WaitEventPrep
    OS_BLOCKING OS_SemaTake, OS__SemaTakePrep
    OS_BLOCKING OS_MailGet, OS__MailGetPrep
    OS_BLOCKING OS_MailPutTimed, OS__MailPutTimedPrep
    OS_BLOCKING OS_Suspend, OS__SuspendPrep
    OS_BLOCKING OS_TerminateTask, OS__TerminatePrep
