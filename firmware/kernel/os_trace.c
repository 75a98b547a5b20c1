/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The kernel's glue to the trace recorder (firmware/trace): its ring and
 * its time base. The hooks themselves sit where the kernel and the ports
 * switch, take interrupts and change a task's state.
 */
#include "os.h"
#include "os_port.h"
#include "velto_trace.h"

/* Slots of 8 bytes; a build for a CPU with little RAM gives fewer. */
#ifndef OS_TRACE_SLOTS
#define OS_TRACE_SLOTS 512
#endif

static uint32_t OS__TraceRing[2 * OS_TRACE_SLOTS] __attribute__((aligned(8)));

int OS_TraceStart(uint32_t mode) {
    const VeltoTrace_Config config = {
        .buffer = OS__TraceRing,
        .capacity = OS_TRACE_SLOTS,
        .mode = mode,
        .clock_hz = OS_PORT_TraceClockHz(),
        .tick_count = (const volatile uint32_t*)&OS_TIME_NOW,
        .timestamp = OS_PORT_TraceTimestamp(),
    };
    return VeltoTrace_Start(&config);
}
