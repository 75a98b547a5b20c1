/* SPDX-License-Identifier: Apache-2.0 */
/*
 * ARM port: start-up, IRQ entry and task switch (ARM926 and Cortex-R5 on
 * versatilepb, Cortex-A9 on vexpress-a9). Tasks run in System mode; the
 * kernel runs in System mode on its own stack with IRQs masked.
 */
#include "os_port.h"

    .syntax unified
    .arm
    .cfi_sections .debug_frame   /* the unwind information a debugger reads */

#define MODE_IRQ 0x12
#define MODE_SVC 0x13
#define MODE_SYS 0x1F
#define NO_INT 0xC0

    .section .text.start, "ax"
    .global _start
    .type _start, %function
_start:
#ifdef OS_BOARD_VEXPRESS
    /* No RAM at address 0: the vector base register points at the table. */
    ldr r0, =OS__VectorTable
    mcr p15, 0, r0, c12, c0, 0   /* VBAR */
    isb
#else
    /* Exception vectors to address 0 (the table is position independent). */
    ldr r0, =OS__VectorTable
    mov r1, #0
    ldmia r0!, {r2-r9}
    stmia r1!, {r2-r9}
    ldmia r0!, {r2-r9}
    stmia r1!, {r2-r9}
#endif
    msr cpsr_c, #(MODE_IRQ | NO_INT)
    ldr sp, =__irq_stack_top
    msr cpsr_c, #(MODE_SVC | NO_INT)
    ldr sp, =__svc_stack_top
    msr cpsr_c, #(MODE_SYS | NO_INT)
    ldr sp, =__kernel_stack_top
    ldr r0, =__bss_start
    ldr r1, =__bss_end
    mov r2, #0
1:  cmp r0, r1
    strlo r2, [r0], #4
    blo 1b
    bl main
2:  b 2b
    .size _start, . - _start

    .balign 32                   /* as VBAR needs it */
OS__VectorTable:
    ldr pc, OS__VecReset
    ldr pc, OS__VecUndef
    ldr pc, OS__VecFault
    ldr pc, OS__VecPabt
    ldr pc, OS__VecDabt
    nop
    ldr pc, OS__VecIrq
    ldr pc, OS__VecFault
OS__VecReset: .word _start
OS__VecUndef: .word Undefined_Handler
OS__VecFault: .word OS_Fault_Handler
OS__VecPabt:  .word PrefetchAbort_Handler
OS__VecDabt:  .word DataAbort_Handler
OS__VecIrq:   .word OS__IrqHandler
    .word 0, 0
    .ltorg

    .text
    .global OS_Fault_Handler
    .type OS_Fault_Handler, %function
OS_Fault_Handler:
    b OS_Fault_Handler
    .size OS_Fault_Handler, . - OS_Fault_Handler
/* The fault vectors stop there unless the program has handlers of its own
 * (the crash capture's). */
    .weak Undefined_Handler
    .weak PrefetchAbort_Handler
    .weak DataAbort_Handler
    .set Undefined_Handler, OS_Fault_Handler
    .set PrefetchAbort_Handler, OS_Fault_Handler
    .set DataAbort_Handler, OS_Fault_Handler

/* IRQ: the tick. When it asks for a switch, the interrupted task's full
 * context goes onto its own stack. */
    .type OS__IrqHandler, %function
OS__IrqHandler:
    stmfd sp!, {r0-r3, r12, lr}
    bl OS__HandleIrq
    cmp r0, #0
    ldmfdeq sp!, {r0-r3, r12, lr}
    subseq pc, lr, #4
    ldr r0, [sp, #20]            /* return address + 4 */
    mrs r1, spsr                 /* task CPSR */
    add sp, sp, #24              /* IRQ stack empty; the words stay readable */
    msr cpsr_c, #(MODE_SYS | NO_INT)
    stmfd sp!, {r0, r1}          /* PC, CPSR */
    ldr r12, =__irq_stack_top - 24
    ldmia r12, {r0-r3}
    ldr r12, [r12, #16]
    stmfd sp!, {r0-r3, r12, lr}  /* R0-R3, R12, R14 */
    ldr lr, =OS_SwitchAfterISR_ARM + OS_ARM_RESUME_OFS
    stmfd sp!, {r3-r11, lr}      /* CTRS (filled in later), R4-R11, resume point */
    mov r0, sp
    mov r1, #OS_SWITCH_PREEMPTED
    ldr sp, =__kernel_stack_top
    bl OS__SaveContext
    b OS__Dispatch
    .size OS__IrqHandler, . - OS__IrqHandler

/* Blocking calls end here: a short context whose last word is the address
 * the task returns to. Entered in System mode with IRQs masked. */
    .global OS_ChangeTask
    .type OS_ChangeTask, %function
OS_ChangeTask:
    stmfd sp!, {r3-r11, lr}
    mov r0, sp
    mov r1, #OS_SWITCH_BLOCKED
    ldr sp, =__kernel_stack_top
    bl OS__SaveContext
    .size OS_ChangeTask, . - OS_ChangeTask

/* Picks the next task and resumes it; full contexts resume through
 * OS_SwitchAfterISR_ARM, short ones return straight into the task. */
    .global OS__Dispatch
    .type OS__Dispatch, %function
OS__Dispatch:
    bl OS__NextTask
    mov sp, r0
    ldmfd sp!, {r3-r11, lr}
    ldr r0, =OS_SwitchAfterISR_ARM + OS_ARM_RESUME_OFS
    cmp lr, r0
    bxeq lr
    msr cpsr_c, #MODE_SYS        /* IRQs on again */
    bx lr
    .size OS__Dispatch, . - OS__Dispatch
    .ltorg

/* Resumes a task that the tick switched out: System mode, IRQs masked,
 * SP at R0-R3, R12, R14, PC + 4, CPSR. */
    .global OS_SwitchAfterISR_ARM
    .type OS_SwitchAfterISR_ARM, %function
OS_SwitchAfterISR_ARM:
#if OS_ARM_RESUME_OFS == 12
    /* Entry for callers that come with IRQs enabled. */
    mrs r0, cpsr
    orr r0, r0, #NO_INT
    msr cpsr_c, r0
#endif
    ldr r0, [sp, #28]
    ldr r1, [sp, #24]
    msr cpsr_c, #(MODE_IRQ | NO_INT)
    msr spsr_cxsf, r0
    mov lr, r1
    msr cpsr_c, #(MODE_SYS | NO_INT)
    ldmfd sp!, {r0-r3, r12, lr}
    add sp, sp, #8
    msr cpsr_c, #(MODE_IRQ | NO_INT)
    subs pc, lr, #4
    .size OS_SwitchAfterISR_ARM, . - OS_SwitchAfterISR_ARM

/* Blocking service entry: the C half decides under the lock; on 1 the task
 * switches away with IRQs still masked. The switch is called, so that a
 * blocked task's return address lies in the service it waits in: a
 * debugger's backtrace of it starts there. */
.macro OS_BLOCKING name, prep
    .global \name
    .type \name, %function
\name:
    .cfi_startproc
    stmfd sp!, {r4, lr}
    .cfi_def_cfa_offset 8
    .cfi_offset r4, -8
    .cfi_offset lr, -4
    bl \prep
    cmp r0, #0
    blne OS_ChangeTask
    ldmfd sp!, {r4, pc}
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
