/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Crash capture: on a CPU fault or a failed assertion, writes an ELF core
 * file (registers before the exception, fault status registers, the RAM
 * regions, the program's build ID) through a writer the firmware provides.
 *
 * No heap, no kernel calls; the fault handlers never return. Cortex-M
 * (ARMv6-M, ARMv7-M, ARMv8-M mainline) and the ARM cores (ARMv5, ARMv7-A/R).
 * Handlers defined here, to be put in the vector table (CMSIS names):
 *   Cortex-M: HardFault_Handler, MemManage_Handler, BusFault_Handler,
 *             UsageFault_Handler, SecureFault_Handler
 *   ARM:      Undefined_Handler, PrefetchAbort_Handler, DataAbort_Handler
 * The file format is described in docs/core-format.md.
 */
#ifndef VELTO_CAPTURE_H
#define VELTO_CAPTURE_H

#include <stdint.h>

/* Writes the next size bytes of the core file; returns 0 on success. The
 * core is written in order, from offset 0, in pieces of any size. */
typedef int (*VeltoCapture_WriteFn)(void* context, const void* data, uint32_t size);

/* Called once the core is written (status 0) or a write failed (its
 * return value): reset the board, halt, exit the simulator. If it returns,
 * the capture spins for ever. */
typedef void (*VeltoCapture_DoneFn)(void* context, int status);

typedef struct {
    uint32_t start; /* address */
    uint32_t size;  /* bytes */
} VeltoCapture_Region;

typedef struct {
    VeltoCapture_WriteFn write;
    VeltoCapture_DoneFn done; /* may be 0 */
    void* context;            /* passed to write and done */
    /* The memory to save. 0 regions: the RAM between the linker symbols
     * __velto_ram_start and __velto_ram_end when the program defines them. */
    const VeltoCapture_Region* regions;
    uint32_t regionCount;
} VeltoCapture_Config;

/* Keeps a pointer to config (it must stay valid). Before it is called a
 * fault only spins. */
void VeltoCapture_Init(const VeltoCapture_Config* config);

/* Captures the caller's registers as a failed assertion (message, source
 * file and line are recorded by address), writes the core, never returns. */
void VeltoCapture_Assert(const char* message, const char* file, uint32_t line)
    __attribute__((noreturn));

#define VELTO_ASSERT(cond) \
    ((cond) ? (void)0 : VeltoCapture_Assert("assertion failed: " #cond, __FILE__, __LINE__))

#endif
