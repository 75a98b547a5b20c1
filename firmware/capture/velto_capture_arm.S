/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Crash capture, ARM entries (ARMv5, ARMv7-A/R in ARM state): undefined
 * instruction, prefetch abort, data abort and the assertion. Each saves
 * R0-R12, the exception mode's LR and SPSR and the interrupted mode's SP
 * and LR into VC__Raw, moves to the capture's own stack and calls the C
 * part, which never returns. An exception while a capture runs (a fault
 * inside it) ends it with a failure status instead.
 */
#include "velto_capture_raw.h"

    .syntax unified
    .arm

/* The exception mode's SP is banked: it is free to serve as the base. */
.macro VC_ENTRY name, vector
    .global \name
    .type \name, %function
\name:
    ldr sp, =VC__State
    ldr sp, [sp]
    cmp sp, #0
    bne VC__ArmNested
    ldr sp, =VC__Raw
    stmia sp, {r0-r12}
    mov r0, #\vector
    b VC__ArmFault
    .size \name, . - \name
.endm

    .text
    VC_ENTRY Undefined_Handler, 1
    VC_ENTRY PrefetchAbort_Handler, 3
    VC_ENTRY DataAbort_Handler, 4

    .type VC__ArmNested, %function
VC__ArmNested:
    ldr sp, =VC__Stack + VC_STACK_SIZE
    bl VeltoCapture__Failed
    .size VC__ArmNested, . - VC__ArmNested

    .type VC__ArmFault, %function
VC__ArmFault:
    ldr r1, =VC__Raw
    str r0, [r1, #VC_RAW_EXCEPTION]
    str lr, [r1, #VC_RAW_EXC_LR]
    mrs r2, spsr
    str r2, [r1, #VC_RAW_MSP]
    mrs r3, cpsr
    str r3, [r1, #VC_RAW_PSP]
    /* SP and LR of the interrupted mode (User mode's are System mode's),
     * read there with interrupts masked. */
    and r4, r2, #0x1F
    cmp r4, #0x10
    moveq r4, #0x1F
    orr r4, r4, #0xC0
    msr cpsr_c, r4
    mov r5, sp
    mov r6, lr
    msr cpsr_c, r3
    str r5, [r1, #VC_RAW_SP]
    str r6, [r1, #VC_RAW_LR]
    ldr sp, =VC__Stack + VC_STACK_SIZE
    mov r0, r1
    bl VeltoCapture__Fault
    .size VC__ArmFault, . - VC__ArmFault

/* VeltoCapture_Assert(message, file, line): R0-R12 go below the caller's
 * SP (r0 = their address), r1 = the SP at the call, r2 = the return
 * address, r3 = CPSR. */
    .global VeltoCapture_Assert
    .type VeltoCapture_Assert, %function
VeltoCapture_Assert:
    .cfi_startproc
    sub sp, sp, #56
    .cfi_adjust_cfa_offset 56
    stmia sp, {r0-r12}
    .cfi_rel_offset r4, 16
    .cfi_rel_offset r5, 20
    .cfi_rel_offset r6, 24
    .cfi_rel_offset r7, 28
    .cfi_rel_offset r8, 32
    .cfi_rel_offset r9, 36
    .cfi_rel_offset r10, 40
    .cfi_rel_offset r11, 44
    /* No IRQ, no FIQ, no task switch from here on (CPSR as at the call). */
    mrs r3, cpsr
    orr r4, r3, #0xC0
    msr cpsr_c, r4
    mov r0, sp
    add r1, sp, #56
    mov r2, lr
    /* The capture's stack; its top words the caller's SP and return
     * address, for the CFI. */
    ldr r4, =VC__Stack + VC_STACK_SIZE - 8
    str r1, [r4]
    str r2, [r4, #4]
    mov sp, r4
    VC_CFI_CALLER_AT_STACK_TOP
    bl VeltoCapture__Assert
    nop                          /* the return address lies inside the CFI's range */
    .cfi_endproc
    .size VeltoCapture_Assert, . - VeltoCapture_Assert
    .ltorg
