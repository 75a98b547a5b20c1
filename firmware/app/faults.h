// SPDX-License-Identifier: Apache-2.0
/* Faults the demo raises on request, for the crash capture. */
#ifndef DEMO_FAULTS_H
#define DEMO_FAULTS_H

/* Kinds, as selected at build time (-DDEMO_FAULT=n) or at run time by
 * the word DemoFaultSelect (the last word of RAM) = 0xFA170000 + n, e.g.
 * with QEMU's "-device loader,addr=&DemoFaultSelect,data=...,data-len=4". */
#define DEMO_FAULT_NONE 0
#define DEMO_FAULT_UNMAPPED_LOAD 1         /* a load from unmapped memory */
#define DEMO_FAULT_UNDEFINED_INSTRUCTION 2 /* UDF */
#define DEMO_FAULT_DIVIDE_BY_ZERO 3        /* SDIV by 0, the trap on (ARMv7-M, ARMv8-M) */
#define DEMO_FAULT_UNALIGNED 4             /* LDR of an odd address, the trap on */
#define DEMO_FAULT_STACK_OVERFLOW 5        /* a task's stack runs into its neighbour */
#define DEMO_FAULT_ASSERTION 6             /* the application's assertion fails */
#define DEMO_FAULT_PREFETCH_ABORT 7        /* ARM: BKPT, a prefetch abort */
#define DEMO_FAULT_COUNT 8

#define DEMO_FAULT_SELECT_MAGIC 0xFA170000u

/* Called by main() after the demo's tasks are created: with a fault
 * selected, sets up the capture and creates the task that raises it. */
void Demo_SetUpFault(void);

#endif
