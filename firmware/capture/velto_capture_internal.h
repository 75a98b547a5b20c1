/* SPDX-License-Identifier: Apache-2.0 */
/*
 * What the register capture (velto_capture_regs.c) hands the core writer
 * (velto_capture_core.c): the registers for NT_PRSTATUS and NT_ARM_VFP and
 * the pairs of the VELTO note; and the division the writers share. Not part
 * of the API.
 */
#ifndef VELTO_CAPTURE_INTERNAL_H
#define VELTO_CAPTURE_INTERNAL_H

#include "velto_capture.h"
#include "velto_note_ids.h"
#include "velto_capture_raw.h"

#define VC_MAX_PAIRS 64 /* at most 59 are written */

/* n / d (d > 0) by shifts and subtractions, with the remainder in *rest:
 * the module links no library division (ARMv6-M and the ARM9 have no
 * divide instruction, and libgcc's helpers bring debug information of
 * sources the user does not have). */
static inline uint32_t vc_divide(uint32_t n, uint32_t d, uint32_t* rest) {
    uint32_t quotient = 0;
    uint32_t bit = 1;
    while (d < 0x80000000u && d <= (n >> 1)) {
        d <<= 1;
        bit <<= 1;
    }
    for (; bit != 0; bit >>= 1, d >>= 1) {
        if (n >= d) {
            n -= d;
            quotient |= bit;
        }
    }
    if (rest) {
        *rest = n;
    }
    return quotient;
}

/* n rounded up to a whole number of units (unit > 0). */
static inline uint32_t vc_roundUp(uint32_t n, uint32_t unit) {
    return vc_divide(n + unit - 1u, unit, 0) * unit;
}

#define VC_SIGILL 4
#define VC_SIGTRAP 5
#define VC_SIGABRT 6
#define VC_SIGBUS 7
#define VC_SIGFPE 8
#define VC_SIGSEGV 11

typedef struct {
    uint32_t reg[18]; /* r0-r12, sp, lr, pc, cpsr/xpsr, orig_r0 */
    uint32_t fpu;     /* NT_ARM_VFP is written */
    uint32_t s[32];
    uint32_t fpscr;
    uint32_t signal;
    uint32_t privileged; /* the system registers may be read */
    uint32_t pairCount;
    uint32_t pairs[2 * VC_MAX_PAIRS];
} VC_Capture;

extern VC_Capture VC__Capture;
extern VC_Raw VC__Raw;

/* The capture's state, also read by the entries (velto_capture_cm.S):
 * VC_STATE_IDLE, then VC_STATE_CAPTURING, then VC_STATE_ENDING. */
extern volatile uint32_t VC__State;
/* Set by an entry that leaves the exception for thread mode, cleared by
 * the C function it reaches (velto_capture_cm.S). */
extern volatile uint32_t VC__Deferring;

void VC__Pair(uint32_t id, uint32_t value);
/* Whether [address, address + size) lies in memory the capture may read:
 * word aligned and inside a configured region or the program's RAM (any
 * address when neither is known). */
int VC__Readable(uint32_t address, uint32_t size);
/* Marks the capture as begun; 0 when one already runs (the caller then
 * ends as a fault inside the capture). */
int VC__Begin(void);
/* Writes the core and ends in done. */
__attribute__((noreturn)) void VC__Finish(void);
/* Resets the CPU (Cortex-M: AIRCR.SYSRESETREQ). */
__attribute__((noreturn)) void VC__Reset(void);
/* Profile hooks of the register capture, used by the core writer. */
void VC__PrepareSystem(void); /* MPU background map, traps off (privileged) */
void VC__CleanCaches(void);   /* data cache cleaned to memory (privileged) */
/* A fault inside the capture: gives the core up and ends in done. */
__attribute__((noreturn)) void VeltoCapture__Failed(void);

#endif
