/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Crash capture, the register capture: turns what the entries saved
 * (VC__Raw) into the registers as they were before the exception, keeps
 * the exception frame and reads the fault status registers, into
 * VC__Capture for the core writer (velto_capture_core.c). Runs on the
 * capture's own stack and never returns.
 */
#include <stddef.h>

#include "velto_capture_internal.h"

_Static_assert(offsetof(VC_Raw, sp) == VC_RAW_SP, "VC_RAW_SP");
_Static_assert(offsetof(VC_Raw, lr) == VC_RAW_LR, "VC_RAW_LR");
_Static_assert(offsetof(VC_Raw, excLr) == VC_RAW_EXC_LR, "VC_RAW_EXC_LR");
_Static_assert(offsetof(VC_Raw, msp) == VC_RAW_MSP, "VC_RAW_MSP");
_Static_assert(offsetof(VC_Raw, psp) == VC_RAW_PSP, "VC_RAW_PSP");
_Static_assert(offsetof(VC_Raw, control) == VC_RAW_CONTROL, "VC_RAW_CONTROL");
_Static_assert(offsetof(VC_Raw, exception) == VC_RAW_EXCEPTION, "VC_RAW_EXCEPTION");
_Static_assert(offsetof(VC_Raw, psplim) == VC_RAW_PSPLIM, "VC_RAW_PSPLIM");
_Static_assert(offsetof(VC_Raw, msplim) == VC_RAW_MSPLIM, "VC_RAW_MSPLIM");
_Static_assert(offsetof(VC_Raw, fpscr) == VC_RAW_FPSCR, "VC_RAW_FPSCR");
_Static_assert(offsetof(VC_Raw, s) == VC_RAW_S, "VC_RAW_S");
_Static_assert(offsetof(VC_Raw, psr) == VC_RAW_PSR, "VC_RAW_PSR");
_Static_assert(offsetof(VC_Raw, kind) == VC_RAW_KIND, "VC_RAW_KIND");
_Static_assert(sizeof(VC_Raw) == VC_RAW_SIZE, "VC_RAW_SIZE");

#define vc VC__Capture
#define vc_pair VC__Pair
#define vc_readable VC__Readable

/* ---- the registers, by profile ---- */

#if defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#define REG32(a) (*(volatile uint32_t*)(a))
#if defined(__ARM_ARCH_8M_MAIN__) || defined(__ARM_ARCH_8_1M_MAIN__)
#define VC_ARCH 8u
#define VC_FAULT_REGS 1
#define VC_STACK_LIMITS 1
#elif defined(__ARM_ARCH_7M__) || defined(__ARM_ARCH_7EM__)
#define VC_ARCH 7u
#define VC_FAULT_REGS 1
#define VC_STACK_LIMITS 0
#else
#define VC_ARCH 6u /* ARMv6-M: HardFault only, no fault status registers */
#define VC_FAULT_REGS 0
#define VC_STACK_LIMITS 0
#endif

static int vc_security(void) {
#if VC_ARCH == 8u
    if (!vc.privileged) {
        return 0;
    }
    return (REG32(0xE000ED44u) & 0xF0u) != 0; /* ID_PFR1.Security */
#else
    return 0;
#endif
}

/* Whether the entry saved the FPU registers (CP10 enabled). */
static int vc_fpuOn(void) {
    return (VC__Raw.kind & VC_KIND_FPU) != 0;
}

/* Before the regions are read (privileged code only): with the MPU on, the
 * default memory map for privileged accesses (PRIVDEFENA), so that memory
 * outside the kernel's regions reads; no divide-by-zero or unaligned
 * traps in the capture's own code. */
void VC__PrepareSystem(void) {
    volatile uint32_t* const mpuCtrl = (volatile uint32_t*)0xE000ED94u;
    if ((REG32(0xE000ED90u) & 0xFF00u) && (*mpuCtrl & 1u)) { /* MPU_TYPE.DREGION, ENABLE */
        *mpuCtrl |= 4u;
        __asm volatile("dsb\n isb" ::: "memory");
    }
#if VC_ARCH != 6u
    REG32(0xE000ED14u) &= ~0x18u; /* CCR.DIV_0_TRP, UNALIGN_TRP */
#endif
}

/* The data cache (Cortex-M7, M55, M85: CCR.DC) cleaned by set and way, so
 * that what the writer put in memory (a stored core) is there at reset.
 * Not inlined: the tests find it in QEMU's instruction log. */
__attribute__((noinline)) void VC__CleanCaches(void) {
#if VC_ARCH != 6u
    if (!(REG32(0xE000ED14u) & (1u << 16))) {
        return;
    }
    __asm volatile("dsb" ::: "memory");
    REG32(0xE000ED84u) = 0; /* CSSELR: level 1 data cache */
    __asm volatile("dsb\n isb" ::: "memory");
    const uint32_t ccsidr = REG32(0xE000ED80u);
    const uint32_t sets = ((ccsidr >> 13) & 0x7FFFu) + 1u;
    const uint32_t ways = ((ccsidr >> 3) & 0x3FFu) + 1u;
    const uint32_t lineShift = (ccsidr & 7u) + 4u;
    const uint32_t wayShift = ways > 1u ? (uint32_t)__builtin_clz(ways - 1u) : 0u;
    for (uint32_t set = 0; set < sets; set++) {
        for (uint32_t way = 0; way < ways; way++) {
            REG32(0xE000EF6Cu) = (set << lineShift) | (way << wayShift); /* DCCSW */
        }
    }
    __asm volatile("dsb\n isb" ::: "memory");
#endif
}

static void vc_commonM(uint32_t flags, uint32_t msp, uint32_t psp, uint32_t control) {
    const VC_Raw* raw = &VC__Raw;
    vc_pair(VELTO_NOTE_ID_MSP, msp);
    vc_pair(VELTO_NOTE_ID_PSP, psp);
    vc_pair(VELTO_NOTE_ID_CONTROL, control);
    vc_pair(VELTO_NOTE_ID_EXCEPTION, raw->exception & 0x1FFu);
#if VC_STACK_LIMITS
    vc_pair(VELTO_NOTE_ID_PSPLIM, raw->psplim);
    vc_pair(VELTO_NOTE_ID_MSPLIM, raw->msplim);
#endif
    vc_pair(VELTO_NOTE_ID_ARCH, VC_ARCH);
    if (vc_security()) {
        flags |= VELTO_NOTE_FLAG_SECURITY;
    }
    vc_pair(VELTO_NOTE_ID_FLAGS, flags);
}

__attribute__((noreturn, used)) void VeltoCapture__Fault(VC_Raw* raw) {
    if (!VC__Begin()) {
        VeltoCapture__Failed();
    }
    vc.privileged = 1;
    const uint32_t er = raw->excLr;
    const int onPsp = (er & 4u) != 0;
    uint32_t base = onPsp ? raw->psp : raw->msp;
    uint32_t flags = 0;
    const int fpu = vc_fpuOn();
    /* ARMv8-M with the security extension: DCRS clear means the callee
     * registers (integrity signature, reserved word, R4-R11) lie below the
     * basic frame. */
    if (VC_ARCH == 8u && vc_security() && !(er & 0x20u) && vc_readable(base, 40)) {
        const uint32_t* c = (const uint32_t*)base;
        for (int i = 0; i < 8; i++) {
            raw->r[4 + i] = c[2 + i];
        }
        base += 40;
    }
    const int extended = fpu && !(er & 0x10u);
    const uint32_t size = extended ? 104u : 32u;
    for (int i = 0; i < 13; i++) {
        vc.reg[i] = raw->r[i];
    }
    int stacked = vc_readable(base, size);
#if VC_STACK_LIMITS
    /* A stack limit fault whose frame would cross the limit: the CPU set
     * the SP to the limit and stacked nothing. */
    const uint32_t limit = onPsp ? raw->psplim : raw->msplim;
    if ((REG32(0xE000ED28u) & 0x00100000u) && base == limit) {
        stacked = 0;
    }
#endif
    if (stacked) {
        const uint32_t* f = (const uint32_t*)base;
        for (int i = 0; i < 4; i++) {
            vc.reg[i] = f[i];
        }
        vc.reg[12] = f[4];
        vc.reg[14] = f[5];
        vc.reg[15] = f[6];
        vc.reg[16] = f[7];
        /* The frame itself, in the note: the faulting PC and line survive
         * whatever memory the core leaves out. */
        vc_pair(VELTO_NOTE_ID_FRAME_AT, base);
        vc_pair(VELTO_NOTE_ID_FRAME_WORDS, size / 4u);
        for (uint32_t i = 0; i < size / 4u; i++) {
            vc_pair(VELTO_NOTE_ID_FRAME_WORD + i, f[i]);
        }
    } else {
        flags |= VELTO_NOTE_FLAG_NO_FRAME;
        for (int i = 0; i < 4; i++) {
            vc.reg[i] = 0;
        }
        vc.reg[12] = vc.reg[14] = vc.reg[15] = vc.reg[16] = 0;
    }
    const uint32_t sp = base + size + ((vc.reg[16] & 0x200u) ? 4u : 0u);
    vc.reg[13] = sp;
    vc.reg[17] = vc.reg[0];
    if (fpu) {
        vc.fpu = 1;
        flags |= VELTO_NOTE_FLAG_FPU;
        for (int i = 0; i < 32; i++) {
            vc.s[i] = raw->s[i];
        }
        vc.fpscr = raw->fpscr;
        if (extended) {
            flags |= VELTO_NOTE_FLAG_EXTENDED_FRAME;
            if (!(flags & VELTO_NOTE_FLAG_NO_FRAME)) {
                const uint32_t* f = (const uint32_t*)base;
                for (int i = 0; i < 16; i++) {
                    vc.s[i] = f[8 + i];
                }
                vc.fpscr = f[24];
            }
        }
    }
    /* CONTROL as the interrupted code had it: exception entry cleared SPSEL
     * and FPCA. */
    uint32_t control = raw->control & ~6u;
    control |= onPsp ? 2u : 0u;
    control |= extended ? 4u : 0u;
    vc_pair(VELTO_NOTE_ID_EXC_RETURN, er);
    if (vc_security() && (er & 0x40u)) {
        flags |= VELTO_NOTE_FLAG_FROM_SECURE;
    }
    vc_commonM(flags, onPsp ? raw->msp : sp, onPsp ? sp : raw->psp, control);

    vc.signal = VC_SIGSEGV;
#if VC_FAULT_REGS
    const uint32_t cfsr = REG32(0xE000ED28u);
    vc_pair(VELTO_NOTE_ID_CFSR, cfsr);
    vc_pair(VELTO_NOTE_ID_HFSR, REG32(0xE000ED2Cu));
    vc_pair(VELTO_NOTE_ID_MMFAR, REG32(0xE000ED34u));
    vc_pair(VELTO_NOTE_ID_BFAR, REG32(0xE000ED38u));
    vc_pair(VELTO_NOTE_ID_AFSR, REG32(0xE000ED3Cu));
    /* SFSR and SFAR are secure registers: read them from a secure handler
     * (EXC_RETURN.ES) only. */
    if (vc_security() && (er & 1u)) {
        vc_pair(VELTO_NOTE_ID_SFSR, REG32(0xE000EDE4u));
        vc_pair(VELTO_NOTE_ID_SFAR, REG32(0xE000EDE8u));
    }
    if (cfsr & 0x02000000u) {
        vc.signal = VC_SIGFPE;
    } else if (cfsr & 0x01000000u) {
        vc.signal = VC_SIGBUS;
    } else if (cfsr & 0x000F0000u) {
        vc.signal = VC_SIGILL;
    }
#endif
    VC__Finish();
}

__attribute__((noreturn, used)) void VeltoCapture__Assert(const uint32_t* saved, uint32_t sp,
                                                          uint32_t lr, uint32_t psr) {
    if (!VC__Begin()) {
        VeltoCapture__Failed();
    }
    const VC_Raw* raw = &VC__Raw;
    vc.privileged = (raw->kind & VC_KIND_UNPRIVILEGED) == 0;
    for (int i = 0; i < 13; i++) {
        vc.reg[i] = saved[i];
    }
    vc.reg[13] = sp;
    vc.reg[14] = lr;
    vc.reg[15] = (lr & ~1u) - 4u; /* the call (BL) */
    vc.reg[16] = psr | 0x01000000u;
    vc.reg[17] = saved[0];
    uint32_t flags = vc.privileged ? 0u : VELTO_NOTE_FLAG_UNPRIVILEGED;
    if (vc_fpuOn()) {
        vc.fpu = 1;
        flags |= VELTO_NOTE_FLAG_FPU;
        for (int i = 0; i < 32; i++) {
            vc.s[i] = raw->s[i];
        }
        vc.fpscr = raw->fpscr;
    }
    /* The stack pointer in use at the call is the SP passed in. */
    const int onPsp = (raw->exception & 0x1FFu) == 0 && (raw->control & 2u);
    vc_commonM(flags, onPsp ? raw->msp : sp, onPsp ? sp : raw->psp, raw->control);
    vc_pair(VELTO_NOTE_ID_ASSERT_MESSAGE, saved[0]);
    vc_pair(VELTO_NOTE_ID_ASSERT_LINE, saved[2]);
    vc_pair(VELTO_NOTE_ID_ASSERT_FILE, saved[1]);
    vc.signal = VC_SIGABRT;
    VC__Finish();
}

#else /* ARM: ARMv5, ARMv7-A, ARMv7-R */
#if __ARM_ARCH >= 7
#define VC_ARCH 0x107u
#else
#define VC_ARCH 0x105u
#endif
#define VC_VECTOR_UNDEFINED 1u
#define VC_VECTOR_DATA_ABORT 4u
#define VC_CPSR_THUMB 0x20u

void VC__PrepareSystem(void) {}

/* The caches of the ARM cores are the done function's to clean (the
 * capture does not know the board's cache levels). */
void VC__CleanCaches(void) {}

__attribute__((noreturn, used)) void VeltoCapture__Fault(VC_Raw* raw) {
    if (!VC__Begin()) {
        VeltoCapture__Failed();
    }
    vc.privileged = 1;
    const uint32_t spsr = raw->msp;
    const uint32_t vector = raw->exception;
    for (int i = 0; i < 13; i++) {
        vc.reg[i] = raw->r[i];
    }
    vc.reg[13] = raw->sp;
    vc.reg[14] = raw->lr;
    /* LR of the exception mode: data abort +8, prefetch abort +4, undefined
     * instruction the next instruction (+4 in ARM, +2 in Thumb state). */
    uint32_t back = 4u;
    if (vector == VC_VECTOR_DATA_ABORT) {
        back = 8u;
    } else if (vector == VC_VECTOR_UNDEFINED && (spsr & VC_CPSR_THUMB)) {
        back = 2u;
    }
    vc.reg[15] = raw->excLr - back;
    vc.reg[16] = spsr;
    vc.reg[17] = raw->r[0];
    uint32_t dfsr, dfar, ifsr;
    __asm volatile("mrc p15, 0, %0, c5, c0, 0" : "=r"(dfsr));
    __asm volatile("mrc p15, 0, %0, c6, c0, 0" : "=r"(dfar));
    __asm volatile("mrc p15, 0, %0, c5, c0, 1" : "=r"(ifsr));
    vc_pair(VELTO_NOTE_ID_EXCEPTION, vector);
    vc_pair(VELTO_NOTE_ID_DFSR, dfsr);
    vc_pair(VELTO_NOTE_ID_DFAR, dfar);
    vc_pair(VELTO_NOTE_ID_IFSR, ifsr);
#if __ARM_ARCH >= 7
    uint32_t ifar;
    __asm volatile("mrc p15, 0, %0, c6, c0, 2" : "=r"(ifar));
    vc_pair(VELTO_NOTE_ID_IFAR, ifar);
#endif
    vc_pair(VELTO_NOTE_ID_SPSR, spsr);
    vc_pair(VELTO_NOTE_ID_ARCH, VC_ARCH);
    vc_pair(VELTO_NOTE_ID_FLAGS, 0);
    vc.signal = vector == VC_VECTOR_UNDEFINED ? VC_SIGILL : VC_SIGSEGV;
    VC__Finish();
}

__attribute__((noreturn, used)) void VeltoCapture__Assert(const uint32_t* saved, uint32_t sp,
                                                          uint32_t lr, uint32_t psr) {
    if (!VC__Begin()) {
        VeltoCapture__Failed();
    }
    vc.privileged = 1;
    for (int i = 0; i < 13; i++) {
        vc.reg[i] = saved[i];
    }
    vc.reg[13] = sp;
    vc.reg[14] = lr;
    vc.reg[15] = (lr & ~1u) - 4u; /* the call (BL) */
    vc.reg[16] = (lr & 1u) ? (psr | VC_CPSR_THUMB) : (psr & ~VC_CPSR_THUMB);
    vc.reg[17] = saved[0];
    vc_pair(VELTO_NOTE_ID_ARCH, VC_ARCH);
    vc_pair(VELTO_NOTE_ID_FLAGS, 0);
    vc_pair(VELTO_NOTE_ID_ASSERT_MESSAGE, saved[0]);
    vc_pair(VELTO_NOTE_ID_ASSERT_LINE, saved[2]);
    vc_pair(VELTO_NOTE_ID_ASSERT_FILE, saved[1]);
    vc.signal = VC_SIGABRT;
    VC__Finish();
}
#endif
