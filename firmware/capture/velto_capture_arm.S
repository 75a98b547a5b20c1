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

/* CFI: the caller of the C part is the code that faulted. The capture's
 * stack holds VC__Raw and the faulting instruction's address in its top
 * two words: CFA = the interrupted mode's SP (VC_RAW_SP), its LR and r4-r11
 * as saved, and the return address column is the PC (the faulting mode's
 * LR is a register of its own, as a leaf function keeps its return address
 * there). */
.macro VC_CFI_ARM_FAULT
    .cfi_signal_frame            /* the caller's stack is another one */
    .cfi_return_column 15
    .cfi_escape 0x0f, 0x06, 0x7d, 0x00, 0x06, 0x23, VC_RAW_SP, 0x06 /* CFA = *(*sp + sp_at) */
    .cfi_escape 0x10, 0x0f, 0x02, 0x7d, 0x04 /* DW_CFA_expression pc: sp + 4 */
    VC_CFI_REG 0x0e, VC_RAW_LR
    VC_CFI_R4_R11
.endm

    .type VC__ArmFault, %function
VC__ArmFault:
    .cfi_startproc
    ldr r1, =VC__Raw
    str r0, [r1, #VC_RAW_EXCEPTION]
    str lr, [r1, #VC_RAW_EXC_LR]
    mrs r2, spsr
    str r2, [r1, #VC_RAW_MSP]
    /* The faulting instruction (for the CFI; the C part works it out
     * alike): data abort LR - 8, prefetch abort LR - 4, undefined
     * instruction LR - 4 in ARM, LR - 2 in Thumb state. */
    sub r7, lr, #4
    cmp r0, #4
    subeq r7, r7, #4
    cmp r0, #1
    bne 1f
    tst r2, #0x20
    addne r7, r7, #2
1:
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
    ldr sp, =VC__Stack + VC_STACK_SIZE - 8
    str r1, [sp]
    str r7, [sp, #4]
    mov r0, r1
    VC_CFI_ARM_FAULT
    bl VeltoCapture__Fault
    nop                          /* the return address lies inside the CFI's range */
    .cfi_endproc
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
