/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Crash capture: on a CPU fault or a failed assertion, writes an ELF core
 * file (registers before the exception, fault status registers, the RAM
 * regions, the program's build ID) through a writer the firmware provides,
 * then calls `done` (by default: a reset).
 *
 * No heap, no kernel calls; the fault handlers never return and never hang:
 * a fault inside the capture ends it with a failure status. Cortex-M
 * (ARMv6-M, ARMv7-M, ARMv8-M) and the ARM cores (ARMv5, ARMv7-A/R).
 * Handlers defined here, to be put in the vector table (CMSIS names):
 *   Cortex-M: HardFault_Handler, MemManage_Handler, BusFault_Handler,
 *             UsageFault_Handler, SecureFault_Handler,
 *             VeltoCapture_NMI_Handler (optional, for the NMI entry)
 *   ARM:      Undefined_Handler, PrefetchAbort_Handler, DataAbort_Handler
 * The file format is described in docs/core-format.md; the writers for a
 * board in the field are in velto_capture_store.h (a core kept in flash)
 * and velto_capture_stream.h (chunks over any byte transport).
 */
#ifndef VELTO_CAPTURE_H
#define VELTO_CAPTURE_H

#include <stdint.h>

#include "velto_note_ids.h"

/* Status handed to `done` (and kept in the reset record): 0 when the core
 * was written, a writer's own nonzero return value, or one of these. */
#define VELTO_CAPTURE_FAULTED (-100)   /* a fault inside the capture (writer, region) */
#define VELTO_CAPTURE_NO_WRITER (-101) /* VeltoCapture_Init was not called */

/* Writes the next size bytes of the core file; returns 0 on success. The
 * core is written in order, from offset 0, in pieces of any size. */
typedef int (*VeltoCapture_WriteFn)(void* context, const void* data, uint32_t size);
/* Optional, before the first write: the core's size in bytes and its id
 * (the same id names the core's chunks and its stored copy). */
typedef int (*VeltoCapture_BeginFn)(void* context, uint32_t size, uint32_t coreId);
/* Optional, after the last write (a stored core's header, a last chunk). */
typedef int (*VeltoCapture_EndFn)(void* context);

/* Called once, at the end: status 0 when the core was written, otherwise
 * why not (see above). Reset the board, halt, exit the simulator. When it
 * returns, or when the configuration gives none, the capture resets the
 * CPU (Cortex-M: AIRCR.SYSRESETREQ; ARM: waits for an interrupt with all
 * of them masked, which a watchdog ends). */
typedef void (*VeltoCapture_DoneFn)(void* context, int status);

/* A writer as the field writers provide it (velto_capture_store.h,
 * velto_capture_stream.h). capacity: the bytes the medium takes (0: no
 * limit); a core larger than that leaves regions out (see priority). */
typedef struct {
    VeltoCapture_BeginFn begin; /* may be 0 */
    VeltoCapture_WriteFn write;
    VeltoCapture_EndFn end; /* may be 0 */
    void* context;
    uint32_t capacity;
} VeltoCapture_Writer;

/* A memory region to save. When the medium is smaller than the core, the
 * capture keeps the notes and the faulting stack's neighbourhood first,
 * then the regions by priority, highest first (equal priorities in their
 * order), and the core names what it left out. */
typedef struct {
    uint32_t start;    /* address */
    uint32_t size;     /* bytes */
    uint32_t priority; /* 0 by default */
} VeltoCapture_Region;

/* Optional information for the core's note, each may be 0. */
#define VELTO_CAPTURE_TIME_UPTIME_MS VELTO_NOTE_TIME_UPTIME_MS /* milliseconds since boot */
#define VELTO_CAPTURE_TIME_UNIX_S VELTO_NOTE_TIME_UNIX_S       /* seconds since 1970-01-01 UTC */
typedef struct {
    /* Fills id with up to max (16) bytes of the device's identity; returns
     * how many. */
    uint32_t (*deviceId)(void* context, uint8_t* id, uint32_t max);
    /* The firmware's version as one number (e.g. 0x00010203 for 1.2.3). */
    uint32_t (*firmwareVersion)(void* context);
    /* The time of the crash: sets *value and returns its kind (above), or 0
     * when it does not know. */
    uint32_t (*time)(void* context, uint64_t* value);
} VeltoCapture_Identity;

typedef struct {
    VeltoCapture_WriteFn write; /* or writer, below */
    VeltoCapture_DoneFn done;   /* may be 0: reset */
    void* context;              /* passed to write and done */
    /* The memory to save. 0 regions: the RAM between the linker symbols
     * __velto_ram_start and __velto_ram_end when the program defines them.
     * Regions added with VeltoCapture_AddRegion come on top. */
    const VeltoCapture_Region* regions;
    uint32_t regionCount;
    /* Optional from here on (0 when not given). */
    const VeltoCapture_Writer* writer; /* in place of write and context */
    /* Called between the pieces of the core (at most every 1 KiB saved):
     * kick the watchdog here. */
    void (*kick)(void* context);
    const VeltoCapture_Identity* identity;
} VeltoCapture_Config;

/* Keeps a pointer to config (it must stay valid). Before it is called a
 * fault ends in `done`'s default: a reset. */
void VeltoCapture_Init(const VeltoCapture_Config* config);

/* Adds a region to every core, e.g. a trace ring or the kernel's task
 * records with a high priority. Returns 0, or -1 when the table (8
 * regions) is full. May be called before or after VeltoCapture_Init. */
int VeltoCapture_AddRegion(uint32_t start, uint32_t size, uint32_t priority);

/* Captures the caller's registers as a failed assertion (message, source
 * file and line are recorded by address), writes the core, never returns.
 * From unprivileged code the system registers (CPACR, the SCB) are not read
 * and the core says so. */
void VeltoCapture_Assert(const char* message, const char* file, uint32_t line)
    __attribute__((noreturn));

#define VELTO_ASSERT(cond) \
    ((cond) ? (void)0 : VeltoCapture_Assert("assertion failed: " #cond, __FILE__, __LINE__))

/* Whether a capture is running (e.g. for an NMI handler of your own: an NMI
 * during a capture is not a second capture). */
int VeltoCapture_Busy(void);

/* ---- The reset record: kept across resets in the section .noinit.velto,
 * which the linker script must leave out of the start-up code's zeroing
 * (NOLOAD, outside .bss). ---- */
#define VELTO_CAPTURE_RESET_AFTER_CAPTURE 0x1u /* the capture reset the board */
#define VELTO_CAPTURE_RESET_REASON_KNOWN 0x2u  /* reason is the callback's value */
#define VELTO_CAPTURE_RESET_CORE_STORED 0x4u   /* the last capture wrote its core in full */
typedef struct {
    uint32_t bootCount;  /* boots since the record was made (this one included) */
    uint32_t crashCount; /* captures since the record was made */
    uint32_t flags;      /* VELTO_CAPTURE_RESET_* of this boot */
    uint32_t reason;     /* the reset-reason callback's value (0 without one) */
    int32_t lastStatus;  /* the last capture's status (see `done`) */
} VeltoCapture_Resets;

/* Once at start-up, before anything may fault: counts the boot, takes the
 * reset reason from the callback when given (Cortex-M has no reset-reason
 * register of its own; read your MCU's), and notes whether the last reset
 * came from the capture. Returns the record (also VeltoCapture_ResetRecord). */
const VeltoCapture_Resets* VeltoCapture_Boot(uint32_t (*resetReason)(void* context), void* context);
const VeltoCapture_Resets* VeltoCapture_ResetRecord(void);

/* CRC-32 (IEEE 802.3, the one of zlib) of size bytes, continuing from crc
 * (0 to start). */
uint32_t VeltoCapture_Crc32(uint32_t crc, const void* data, uint32_t size);

#endif
