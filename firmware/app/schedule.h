// SPDX-License-Identifier: Apache-2.0
/* The demo's trace selection and the workload whose schedule is known. */
#ifndef DEMO_SCHEDULE_H
#define DEMO_SCHEDULE_H

#include <stdint.h>

/* The word DemoTraceSelect (the second-to-last word of RAM) =
 * DEMO_TRACE_SELECT_MAGIC | bits, written by QEMU's loader device:
 *   bit 0: the trace ring in streaming mode (else flight recorder);
 *   bit 1: the workload of schedule.c in place of the demo's tasks. */
#define DEMO_TRACE_SELECT_MAGIC 0x7ACE0000u
#define DEMO_TRACE_STREAMING 0x1u
#define DEMO_TRACE_SCHEDULE 0x2u

/* The selection's bits (0 without the magic). */
uint32_t Demo_TraceSelection(void);

/* Creates the workload's tasks on stacks of the demo's (which it runs in
 * place of). */
#define SCHED_TASKS 5
void Demo_CreateSchedule(uint8_t* const stacks[SCHED_TASKS], uint32_t size);

/* The rounds of the workload's fastest task; after the last one the
 * recording stops (see tools/trace_schedule.py). */
#define SCHED_ROUNDS 4

#endif
