/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The block the assembly entries fill before the C part runs (offsets are
 * used by the .S files; the C side checks them).
 */
#ifndef VELTO_CAPTURE_RAW_H
#define VELTO_CAPTURE_RAW_H

#define VC_RAW_R 0          /* r0-r12 (faults: r4-r11 live, the rest from the frame) */
#define VC_RAW_SP 52        /* assertion: SP at the call; ARM fault: interrupted mode's SP */
#define VC_RAW_LR 56        /* assertion: return address; ARM fault: interrupted mode's LR */
#define VC_RAW_EXC_LR 60    /* Cortex-M: EXC_RETURN; ARM: LR of the exception mode */
#define VC_RAW_MSP 64       /* Cortex-M: MSP at handler entry; ARM: SPSR */
#define VC_RAW_PSP 68       /* Cortex-M: PSP at handler entry */
#define VC_RAW_CONTROL 72   /* Cortex-M: CONTROL */
#define VC_RAW_EXCEPTION 76 /* Cortex-M: IPSR; ARM: the vector (1, 3, 4) */
#define VC_RAW_PSPLIM 80
#define VC_RAW_MSPLIM 84
#define VC_RAW_FPSCR 88 /* live FPSCR */
#define VC_RAW_S 92     /* live s0-s31 */
#define VC_RAW_PSR 220  /* assertion: xPSR / CPSR at the call */
#define VC_RAW_KIND 224 /* bit 0: the entry ran unprivileged (no system registers) */
#define VC_RAW_SIZE 228

/* Bits of VC_RAW_KIND. */
#define VC_KIND_UNPRIVILEGED 1 /* thread mode, CONTROL.nPRIV: no system registers read */
#define VC_KIND_FPU 2          /* s0-s31 and FPSCR saved */

/* VC__State: no capture, a capture running, a capture ending (in done). */
#define VC_STATE_IDLE 0
#define VC_STATE_CAPTURING 1
#define VC_STATE_ENDING 2

/* Bytes of the capture's own stack (the C part runs on it). */
#ifndef VC_STACK_SIZE
#define VC_STACK_SIZE 512
#endif

#ifdef __ASSEMBLER__
/* CFI: register reg saved at offset at of the block whose address is the
 * word at SP (DW_CFA_expression reg: *sp + at). */
.macro VC_CFI_REG reg, at
    .cfi_escape 0x10, \reg, 0x05, 0x7d, 0x00, 0x06, 0x23, \at /* *sp + at */
.endm
/* r4-r11 as VC__Raw holds them, its address the word at SP. */
.macro VC_CFI_R4_R11
    VC_CFI_REG 0x04, VC_RAW_R + 16
    VC_CFI_REG 0x05, VC_RAW_R + 20
    VC_CFI_REG 0x06, VC_RAW_R + 24
    VC_CFI_REG 0x07, VC_RAW_R + 28
    VC_CFI_REG 0x08, VC_RAW_R + 32
    VC_CFI_REG 0x09, VC_RAW_R + 36
    VC_CFI_REG 0x0a, VC_RAW_R + 40
    VC_CFI_REG 0x0b, VC_RAW_R + 44
.endm
/* CFI of an entry that calls the C part on the capture's stack with the
 * caller's SP and return address in the stack's top two words (the C part
 * never returns and keeps no callee-saved register): a signal frame, as
 * the caller's stack is another one. */
.macro VC_CFI_CALLER_AT_STACK_TOP
    .cfi_signal_frame
    .cfi_escape 0x0f, 0x03, 0x7d, 0x00, 0x06 /* DW_CFA_def_cfa_expression: CFA = *sp */
    .cfi_escape 0x10, 0x0e, 0x02, 0x7d, 0x04 /* DW_CFA_expression lr: sp + 4 */
.endm
#else
#include <stdint.h>
typedef struct {
    uint32_t r[13];
    uint32_t sp;
    uint32_t lr;
    uint32_t excLr;
    uint32_t msp;
    uint32_t psp;
    uint32_t control;
    uint32_t exception;
    uint32_t psplim;
    uint32_t msplim;
    uint32_t fpscr;
    uint32_t s[32];
    uint32_t psr;
    uint32_t kind;
} VC_Raw;
#endif

#endif
