/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Crash capture, Cortex-M entries: the fault handlers and the assertion.
 * Each saves what the C part cannot see any more (R4-R11, EXC_RETURN, the
 * stack pointers, CONTROL, the stack limits, the FPU registers) into VC__Raw,
 * moves to the capture's own stack and calls the C part, which never
 * returns.
 */
#include "velto_capture_raw.h"

    .syntax unified
    .thumb
#if defined(__ARM_FP) && !defined(__ARM_FEATURE_MVE)
    .fpu fpv4-sp-d16
#endif
#if defined(__ARM_ARCH_8M_MAIN__) || defined(__ARM_ARCH_8_1M_MAIN__)
#define VC_STACK_LIMITS 1
#else
#define VC_STACK_LIMITS 0
#endif

/* r0 = VC__Raw; uses r1, r2. MSP, PSP, CONTROL, IPSR, the stack limits
 * (then cleared: the capture's stack lies outside them) and the FPU
 * registers. An FPU instruction also makes the CPU store a lazily reserved
 * FPU frame. */
.macro VC_SAVE_SYSTEM
    mrs r1, msp
    str r1, [r0, #VC_RAW_MSP]
    mrs r1, psp
    str r1, [r0, #VC_RAW_PSP]
    mrs r1, control
    str r1, [r0, #VC_RAW_CONTROL]
    mrs r1, ipsr
    str r1, [r0, #VC_RAW_EXCEPTION]
#if VC_STACK_LIMITS
    mrs r1, psplim
    str r1, [r0, #VC_RAW_PSPLIM]
    mrs r1, msplim
    str r1, [r0, #VC_RAW_MSPLIM]
    movs r1, #0
    msr psplim, r1
    msr msplim, r1
#endif
#ifdef __ARM_FP
    /* Only with CP10 enabled: an FPU instruction would fault otherwise. */
    ldr r1, =0xE000ED88          /* CPACR */
    ldr r1, [r1]
    tst r1, #(0xF << 20)
    beq 1f
    add r1, r0, #VC_RAW_S
    vstmia r1, {s0-s31}
    vmrs r1, fpscr
    str r1, [r0, #VC_RAW_FPSCR]
1:
#endif
.endm

    .text
    .global HardFault_Handler
    .global MemManage_Handler
    .global BusFault_Handler
    .global UsageFault_Handler
    .global SecureFault_Handler
    .type HardFault_Handler, %function
    .type MemManage_Handler, %function
    .type BusFault_Handler, %function
    .type UsageFault_Handler, %function
    .type SecureFault_Handler, %function
    .thumb_func
HardFault_Handler:
    .thumb_func
MemManage_Handler:
    .thumb_func
BusFault_Handler:
    .thumb_func
UsageFault_Handler:
    .thumb_func
SecureFault_Handler:
    ldr r0, =VC__Raw
#if defined(__ARM_ARCH_6M__) || defined(__ARM_ARCH_8M_BASE__)
    str r4, [r0, #VC_RAW_R + 16]
    str r5, [r0, #VC_RAW_R + 20]
    str r6, [r0, #VC_RAW_R + 24]
    str r7, [r0, #VC_RAW_R + 28]
    mov r1, r8
    str r1, [r0, #VC_RAW_R + 32]
    mov r1, r9
    str r1, [r0, #VC_RAW_R + 36]
    mov r1, r10
    str r1, [r0, #VC_RAW_R + 40]
    mov r1, r11
    str r1, [r0, #VC_RAW_R + 44]
    mov r1, lr
    str r1, [r0, #VC_RAW_EXC_LR]
#else
    add r1, r0, #VC_RAW_R + 16
    stmia r1, {r4-r11}
    str lr, [r0, #VC_RAW_EXC_LR]
#endif
    VC_SAVE_SYSTEM
    ldr r1, =VC__Stack + VC_STACK_SIZE
    mov sp, r1
    bl VeltoCapture__Fault
    .size HardFault_Handler, . - HardFault_Handler
    .size MemManage_Handler, . - MemManage_Handler
    .size BusFault_Handler, . - BusFault_Handler
    .size UsageFault_Handler, . - UsageFault_Handler
    .size SecureFault_Handler, . - SecureFault_Handler
    .ltorg

/* VeltoCapture_Assert(message, file, line): R0-R12 go below the caller's
 * SP (r0 = their address), r1 = the SP at the call, r2 = the return
 * address, r3 = xPSR. */
    .global VeltoCapture_Assert
    .type VeltoCapture_Assert, %function
    .thumb_func
VeltoCapture_Assert:
    sub sp, sp, #56
    str r0, [sp, #0]
    str r1, [sp, #4]
    str r2, [sp, #8]
    str r3, [sp, #12]
    str r4, [sp, #16]
    str r5, [sp, #20]
    str r6, [sp, #24]
    str r7, [sp, #28]
    mov r0, r8
    str r0, [sp, #32]
    mov r0, r9
    str r0, [sp, #36]
    mov r0, r10
    str r0, [sp, #40]
    mov r0, r11
    str r0, [sp, #44]
    mov r0, r12
    str r0, [sp, #48]
    ldr r0, =VC__Raw
    VC_SAVE_SYSTEM
    mov r0, sp
    add r1, sp, #56
    mov r2, lr
    mrs r3, xpsr
    ldr r4, =VC__Stack + VC_STACK_SIZE
    mov sp, r4
    bl VeltoCapture__Assert
    .size VeltoCapture_Assert, . - VeltoCapture_Assert
    .ltorg
