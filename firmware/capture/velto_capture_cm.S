/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Crash capture, Cortex-M entries: the fault handlers, the NMI handler and
 * the assertion. A fault entry saves what the C part cannot see any more
 * (R4-R11, EXC_RETURN, the stack pointers, CONTROL, the stack limits, the
 * FPU registers) into VC__Raw, moves to the capture's own stack and leaves
 * the exception for privileged thread mode, where the C part runs with
 * interrupts masked (PRIMASK): a fault inside the capture is then an
 * ordinary fault again, which the same entry turns into a failure status,
 * where a fault inside HardFault would lock the CPU up. Where thread mode
 * cannot be reached (ARMv6-M, a fault in a handler) the C part runs in the
 * handler.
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
#if defined(__ARM_ARCH_6M__) || defined(__ARM_ARCH_8M_BASE__)
#define VC_THUMB1 1
#else
#define VC_THUMB1 0
#endif
#if defined(__ARM_ARCH_8M_MAIN__) || defined(__ARM_ARCH_8_1M_MAIN__) || defined(__ARM_ARCH_8M_BASE__)
#define VC_V8M 1
#else
#define VC_V8M 0
#endif

/* CFI: the caller of the C part is the code that faulted. The word at the
 * C part's stack top (its caller's SP) holds VC__Raw: CFA = the saved
 * frame address (VC_RAW_SP), the return address = EXC_RETURN
 * (VC_RAW_EXC_LR), r4-r11 as saved, so that a debugger unwinds from the
 * capture through the exception frame. */
.macro VC_CFI_FAULT
    .cfi_signal_frame            /* the caller's stack is another one */
    .cfi_escape 0x0f, 0x06, 0x7d, 0x00, 0x06, 0x23, VC_RAW_SP, 0x06 /* CFA = *(*sp + sp_at) */
    VC_CFI_REG 0x0e, VC_RAW_EXC_LR
    VC_CFI_R4_R11
.endm

/* r0 = VC__Raw; uses r1-r3. MSP, PSP, CONTROL, IPSR, the stack limits
 * (then cleared: the capture's stack lies outside them), the FPU registers
 * and VC_RAW_KIND. Unprivileged (thread mode with CONTROL.nPRIV) it reads
 * no system register: the FPU registers are saved when CONTROL.FPCA says
 * they are in use. An FPU instruction also makes the CPU store a lazily
 * reserved FPU frame. */
.macro VC_SAVE_SYSTEM
    mrs r1, msp
    str r1, [r0, #VC_RAW_MSP]
    mrs r1, psp
    str r1, [r0, #VC_RAW_PSP]
    mrs r1, control
    str r1, [r0, #VC_RAW_CONTROL]
    movs r3, #0
    mrs r2, ipsr
    str r2, [r0, #VC_RAW_EXCEPTION]
    cmp r2, #0
    bne 2f
    lsls r2, r1, #31             /* CONTROL.nPRIV */
    beq 2f
    movs r3, #VC_KIND_UNPRIVILEGED
2:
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
    cmp r3, #0
    bne 3f
    /* Only with CP10 enabled: an FPU instruction would fault otherwise. */
    ldr r1, =0xE000ED88          /* CPACR */
    ldr r1, [r1]
    tst r1, #(0xF << 20)
    beq 1f
    b 4f
3:  ldr r1, [r0, #VC_RAW_CONTROL]
    tst r1, #4                   /* FPCA */
    beq 1f
4:  add r1, r0, #VC_RAW_S
    vstmia r1, {s0-s31}
    vmrs r1, fpscr
    str r1, [r0, #VC_RAW_FPSCR]
    orr r3, r3, #VC_KIND_FPU
#ifdef __ARM_FEATURE_MVE
    /* LTPSIZE 4: the C part's low-overhead loops fault otherwise. */
    mov r1, #0x00040000
    vmsr fpscr, r1
#endif
1:
#endif
    movs r1, #VC_RAW_KIND        /* beyond a Thumb-1 offset */
    str r3, [r0, r1]
.endm

    .text
    .global HardFault_Handler
    .global MemManage_Handler
    .global BusFault_Handler
    .global UsageFault_Handler
    .global SecureFault_Handler
    .global VeltoCapture_NMI_Handler
    .type HardFault_Handler, %function
    .type MemManage_Handler, %function
    .type BusFault_Handler, %function
    .type UsageFault_Handler, %function
    .type SecureFault_Handler, %function
    .type VeltoCapture_NMI_Handler, %function

/* NMI: a capture of its own (e.g. a watchdog's early warning), unless a
 * capture runs: then it returns at once. */
    .thumb_func
VeltoCapture_NMI_Handler:
    .cfi_startproc
    ldr r0, =VC__State
    ldr r1, [r0]
    ldr r0, =VC__Deferring
    ldr r2, [r0]
    orrs r1, r2
    beq HardFault_Handler
    bx lr
    .cfi_endproc
    .size VeltoCapture_NMI_Handler, . - VeltoCapture_NMI_Handler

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
    .cfi_startproc
    cpsid i                      /* nothing else runs from here on */
    ldr r0, =VC__Deferring
    ldr r1, [r0]
    cmp r1, #0
    bne 5f                       /* an entry did not reach the C part: run it here */
    movs r1, #1
    str r1, [r0]
    ldr r0, =VC__State
    ldr r1, [r0]
    cmp r1, #VC_STATE_IDLE
    bne 6f                       /* a fault inside the capture */
    ldr r0, =VC__Raw
#if VC_THUMB1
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
    /* The frame's address, for the CFI: the stack EXC_RETURN names. */
    ldr r1, [r0, #VC_RAW_MSP]
    mov r2, lr
    lsls r2, r2, #29             /* bit 2: the process stack */
    bpl 7f
    ldr r1, [r0, #VC_RAW_PSP]
7:  str r1, [r0, #VC_RAW_SP]
    ldr r1, =VeltoCapture__Fault
    b 8f
6:  ldr r1, =VeltoCapture__Failed
8:  ldr r2, =VC__DeferTo
    str r1, [r2]
#if VC_THUMB1
    mov r12, sp                  /* the frame, when the fault came from a handler */
#endif
    /* The capture's stack, its top word VC__Raw (for the CFI). */
    ldr r2, =VC__Stack + VC_STACK_SIZE - 8
    mov sp, r2
    ldr r0, =VC__Raw
    str r0, [sp]
#if VC_THUMB1
    /* ARMv6-M has no thread mode with handlers active: a fault taken in a
     * handler returns to that handler's level instead (below, the frame's
     * IPSR its exception number), where a fault inside the capture is a
     * HardFault again, not a lockup (PRIMASK masks interrupts only). */
#elif !VC_V8M
    ldr r2, =0xE000ED14          /* CCR.NONBASETHRDENA: thread mode with handlers active */
    ldr r3, [r2]
    movs r0, #1
    orrs r3, r0
    str r3, [r2]
#endif
    mrs r2, control              /* privileged thread mode */
    movs r3, #1
    bics r2, r3
    msr control, r2
    isb
    /* A basic frame on the capture's stack that returns to the C part:
     * r0 = VC__Raw, lr = the CFI frame below, pc, xPSR with the T bit. */
    sub sp, sp, #32
    ldr r0, =VC__Raw
    str r0, [sp, #0]
    movs r2, #0
    str r2, [sp, #4]
    str r2, [sp, #8]
    str r2, [sp, #12]
    str r2, [sp, #16]
    ldr r2, =VC__FaultFrame + 3
    str r2, [sp, #20]
    movs r2, #1
    bics r1, r2
    str r1, [sp, #24]
    ldr r2, =0x01000000
#if VC_THUMB1
    mov r3, lr
    lsls r3, r3, #28             /* EXC_RETURN bit 3: thread mode */
    bmi 11f
    mov r0, r12
    ldr r0, [r0, #28]            /* the handler's xPSR: its exception number */
    lsls r0, r0, #23
    lsrs r0, r0, #23
    orrs r2, r0
11:
#endif
    str r2, [sp, #28]
    /* EXC_RETURN: thread mode (ARMv6-M: or the handler's level), main
     * stack, basic frame, the handler's security state (ES). */
    ldr r2, =0xFFFFFFF9
#if VC_V8M
    mov r3, lr
    lsls r3, r3, #31
    bne 10f
    ldr r2, =0xFFFFFFB8
10:
#endif
#if VC_THUMB1
    mov r3, lr
    lsls r3, r3, #28
    bmi 12f
    movs r3, #8
    bics r2, r3                  /* handler mode */
12:
#endif
    bx r2
5:  ldr r1, =VC__DeferTo
    ldr r1, [r1]
    ldr r2, =VC__Stack + VC_STACK_SIZE - 8
    mov sp, r2
    ldr r0, =VC__Raw
    str r0, [sp]
9:  ldr r0, =VC__Raw
    VC_CFI_FAULT
    blx r1
    .cfi_endproc
    .size HardFault_Handler, . - HardFault_Handler
    .size MemManage_Handler, . - MemManage_Handler
    .size BusFault_Handler, . - BusFault_Handler
    .size UsageFault_Handler, . - UsageFault_Handler
    .size SecureFault_Handler, . - SecureFault_Handler
    .ltorg

/* What the C part returns to (it never does) in thread mode: the CFI of
 * the faulting code. */
    .type VC__FaultFrame, %function
    .thumb_func
VC__FaultFrame:
    .cfi_startproc
    VC_CFI_FAULT
    nop
    nop
    b VC__FaultFrame
    .cfi_endproc
    .size VC__FaultFrame, . - VC__FaultFrame

/* VeltoCapture_Assert(message, file, line): R0-R12 go below the caller's
 * SP (r0 = their address), r1 = the SP at the call, r2 = the return
 * address, r3 = xPSR. */
    .global VeltoCapture_Assert
    .type VeltoCapture_Assert, %function
    .thumb_func
VeltoCapture_Assert:
    .cfi_startproc
    cpsid i                      /* no tick, no task switch from here on (privileged) */
    sub sp, sp, #56
    .cfi_adjust_cfa_offset 56
    str r0, [sp, #0]
    str r1, [sp, #4]
    str r2, [sp, #8]
    str r3, [sp, #12]
    str r4, [sp, #16]
    str r5, [sp, #20]
    str r6, [sp, #24]
    str r7, [sp, #28]
    .cfi_rel_offset r4, 16
    .cfi_rel_offset r5, 20
    .cfi_rel_offset r6, 24
    .cfi_rel_offset r7, 28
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
    /* A fault from here to the C part ends as a fault inside the capture. */
    ldr r0, =VeltoCapture__Failed
    ldr r1, =VC__DeferTo
    str r0, [r1]
    ldr r1, =VC__Deferring
    movs r0, #1
    str r0, [r1]
    ldr r0, =VC__Raw
    VC_SAVE_SYSTEM
    mov r0, sp
    add r1, sp, #56
    mov r2, lr
    mrs r3, xpsr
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

    .bss
    .align 2
    .global VC__DeferTo
VC__DeferTo:
    .space 4
