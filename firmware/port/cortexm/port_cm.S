/*
 * Cortex-M task switch (PendSV) and the entries of the blocking services.
 */
#include "os_port.h"

    .syntax unified
    .thumb
#if OS_FPU
    .fpu fpv4-sp-d16
#endif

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

/* PendSV: every task switch. r2 = kind of switch-out. */
    .global PendSV_Handler
    .type PendSV_Handler, %function
    .thumb_func
PendSV_Handler:
    ldr r1, =OS__SwitchKind
    ldr r2, [r1]
    movs r3, #0
    str r3, [r1]
    cmp r2, #0
    it eq
    moveq r2, #OS_SWITCH_PREEMPTED

    .global OS_SWITCH_FN
    .type OS_SWITCH_FN, %function
    .thumb_func
OS_SWITCH_FN:
    movs r1, #OS_BASEPRI_KERNEL
    msr basepri, r1
    isb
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
#if OS_FRAME_EXC_RETURN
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
#if OS_FRAME_EXC_RETURN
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
    movs r1, #0
    msr basepri, r1
    isb
    bx lr
    .size OS_SWITCH_FN, . - OS_SWITCH_FN
    .size PendSV_Handler, . - PendSV_Handler
    .ltorg

/* Where a blocking call gives up the CPU: an SVC whose return address lies
 * in the switch code, with the caller's R4-R11, SP (but for PUSH8) and LR. */
#if OS_SWITCH_RANGE
    .global OS_Switch
    .type OS_Switch, %function
    .thumb_func
OS_Switch:
#if OS_SWITCH_PUSH8
    push {r4, lr}
    svc #0
    .global OS_Switch_End
    .type OS_Switch_End, %function
    .thumb_func
OS_Switch_End:
    pop {r4, pc}
#else
    svc #0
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
    svc #0
    .thumb_func
OS_PROBE:
    bx lr
    .size OS_PROBE, . - OS_PROBE
    .size OS__SwitchFromTask, . - OS__SwitchFromTask
#define OS_BLOCK_ENTRY OS__SwitchFromTask
#endif

/* Blocking service: the C half decides under the lock; on 1 the task
 * switches away with the lock still held (the SVC releases it). */
.macro OS_BLOCKING name, prep
    .global \name
    .type \name, %function
    .thumb_func
\name:
    push {r4, lr}
    bl \prep
    pop {r4, lr}
    cmp r0, #0
    bne OS_BLOCK_ENTRY
    bx lr
    .size \name, . - \name
.endm

    OS_BLOCKING OS_Delay, OS__DelayPrep
    OS_BLOCKING OS_WaitEvent, OS__WaitEventPrep
    OS_BLOCKING OS_SemaTake, OS__SemaTakePrep
    OS_BLOCKING OS_MailGet, OS__MailGetPrep
    OS_BLOCKING OS_MailPutTimed, OS__MailPutTimedPrep
    OS_BLOCKING OS_Suspend, OS__SuspendPrep
