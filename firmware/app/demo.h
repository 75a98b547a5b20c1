// SPDX-License-Identifier: Apache-2.0
/* Values the demo tasks hold in their registers while they run. */
#ifndef DEMO_H
#define DEMO_H

/* Core register n (4..12) of task i. */
#define DEMO_REG(i, n) (0x10000000u * ((i) + 1) + 0x01000000u * (n) + 0xC0DEu)
/* FPU register s<k> of task i. */
#define DEMO_SREG(i, k) (0x3F000000 + 0x10000 * ((i) + 1) + 0x100 * (k) + 0x11)
/* FPSCR of task i: its own NZCV flags and rounding mode, default NaN on. */
#define DEMO_FPSCR(i) (0x10000000 * (((i) + 1) & 0xF) + 0x00400000 * ((i)&3) + 0x02000000)

/* VPR of task i on CPUs with MVE: predicate bits P0 only (the MASK fields
 * stay 0, as outside a tail-predicated loop). */
#define DEMO_VPR(i) (0x00005A00 + 0x11 * ((i) + 1))

#define DEMO_DELAY_TICKS 1000000
#define DEMO_EVENT_WAITED 0x80
#define DEMO_EVENT_PENDING 0x01
#define DEMO_MBOX_PUT_TICKS 900000
#define DEMO_STACK_SIZE 1024

#endif
