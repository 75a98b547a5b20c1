/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Trace recorder: a kernel timeline in a ring of 8-byte slots in RAM, which
 * the host reads through the debug link or from a dump (velto trace). The
 * memory format is velto_trace_format.h; this is the recorder's API.
 *
 * No heap, no C library, no kernel calls. Every hook takes a short critical
 * section of its own (PRIMASK on Cortex-M, the CPSR's I and F bits on the
 * ARM cores), so it may be called from any task and from any interrupt
 * handler but the NMI (and, on the ARM cores, from privileged modes only;
 * on Cortex-M from privileged code only: a kernel calls them).
 *
 * Where a kernel calls them: see README.md in this folder.
 */
#ifndef VELTO_TRACE_H
#define VELTO_TRACE_H

#include <stdint.h>

#include "velto_trace_format.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A timestamp of your own: a 32-bit count at clock_hz that counts up and
 * wraps at 2^32. The recorder extends it to 56 bits, which needs at least
 * one event per wrap (a kernel's tick interrupt gives that). Called with
 * interrupts masked. */
typedef uint32_t (*VeltoTrace_TimestampFn)(void);

typedef struct {
    void* buffer;      /* capacity * 8 bytes, 4-byte aligned */
    uint32_t capacity; /* slots: a power of two, 8 or more */
    uint32_t mode;     /* VT_MODE_STREAMING or VT_MODE_FLIGHT */
    uint32_t clock_hz; /* the CPU clock (DWT, SysTick), or your timestamp's rate */
    /* Cortex-M without a counting DWT: the kernel's tick counter, advanced
     * by its SysTick handler (SysTick counting the CPU clock). */
    const volatile uint32_t* tick_count;
    /* 0: the built-in timestamp (Cortex-M: DWT, else SysTick); required on
     * the ARM cores (the board's timer). */
    VeltoTrace_TimestampFn timestamp;
} VeltoTrace_Config;

/* Results of VeltoTrace_Start. */
#define VT_OK 0
#define VT_ERR_BUFFER (-1)    /* no buffer, misaligned, or capacity not a power of two >= 8 */
#define VT_ERR_MODE (-2)      /* mode is neither streaming nor flight recorder */
#define VT_ERR_TIMESTAMP (-3) /* no timestamp: ARM core without one, or no DWT and no tick count \
                               */

/* Clears the ring, fills in the control block velto_trace_control and
 * starts recording. May be called again (after VeltoTrace_Stop or not) to
 * start afresh. The buffer must stay valid while recording. */
int VeltoTrace_Start(const VeltoTrace_Config* config);

/* Stops recording: later hooks do nothing; the ring keeps what it holds. */
void VeltoTrace_Stop(void);

/* Kernel hooks. A task is named by the address of its record (the task id
 * a debugger shows); 0 for the switch means the kernel idles. */
void VeltoTrace_TaskSwitchedIn(const void* task);
void VeltoTrace_IsrEnter(uint32_t number); /* exception or interrupt number */
void VeltoTrace_IsrExit(uint32_t number);
/* A task becomes ready to run. Called for the running task, it means the
 * task was preempted: it leaves the CPU still ready. */
void VeltoTrace_TaskReady(const void* task);
void VeltoTrace_TaskCreate(const void* task, const char* name);
void VeltoTrace_TaskDelete(const void* task);
void VeltoTrace_TaskRename(const void* task, const char* name);

/* User marks: an id 0..127 with a value, or a constant text (by address;
 * the host reads it from the program file). Return 0, or -1 when refused:
 * an id above 127, or a caller that cannot mask interrupts (unprivileged
 * code). A refused mark is not counted as dropped. */
int VeltoTrace_Mark(uint32_t id, uint32_t value);
int VeltoTrace_MarkText(const char* text);

/* The control block the host finds by its name. */
extern velto_trace_control_t velto_trace_control;

#ifdef __cplusplus
}
#endif

#endif
