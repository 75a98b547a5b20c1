/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Crash capture, the C part: turns what the entries saved (VC__Raw) into the
 * registers as they were before the exception, reads the fault status
 * registers and writes the ELF core (docs/core-format.md):
 *   ELF header, program headers (PT_NOTE, one PT_LOAD per region),
 *   notes NT_PRSTATUS, [NT_ARM_VFP], NT_GNU_BUILD_ID, VELTO fault context,
 *   then the memory of each region.
 * Runs on its own stack (VC__Stack) and never returns.
 */
#include <stddef.h>

#include "velto_capture.h"
#include "velto_capture_raw.h"
#include "velto_note_ids.h"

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
_Static_assert(sizeof(VC_Raw) == VC_RAW_SIZE, "VC_RAW_SIZE");

VC_Raw VC__Raw;
uint8_t VC__Stack[VC_STACK_SIZE] __attribute__((aligned(8)));

#define VC_SIGILL 4
#define VC_SIGTRAP 5
#define VC_SIGABRT 6
#define VC_SIGBUS 7
#define VC_SIGFPE 8
#define VC_SIGSEGV 11

#define VC_MAX_PAIRS 28

/* What goes into the notes. */
static struct {
    uint32_t reg[18]; /* r0-r12, sp, lr, pc, cpsr/xpsr, orig_r0 */
    uint32_t fpu;     /* NT_ARM_VFP is written */
    uint32_t s[32];
    uint32_t fpscr;
    uint32_t signal;
    uint32_t pairCount;
    uint32_t pairs[2 * VC_MAX_PAIRS];
} vc;

static const VeltoCapture_Config* vc_config;

void VeltoCapture_Init(const VeltoCapture_Config* config) {
    vc_config = config;
}

static void vc_pair(uint32_t id, uint32_t value) {
    if (vc.pairCount < VC_MAX_PAIRS) {
        vc.pairs[2 * vc.pairCount] = id;
        vc.pairs[2 * vc.pairCount + 1] = value;
        vc.pairCount++;
    }
}

/* Linker symbols the program may define (see the module's README). */
extern const uint8_t __velto_ram_start[] __attribute__((weak));
extern const uint8_t __velto_ram_end[] __attribute__((weak));
extern const uint8_t __velto_build_id[] __attribute__((weak));
extern const uint8_t __velto_image_start[] __attribute__((weak));
extern const uint8_t __velto_image_end[] __attribute__((weak));

static VeltoCapture_Region vc_defaultRegion;

static const VeltoCapture_Region* vc_regions(uint32_t* count) {
    if (vc_config && vc_config->regionCount && vc_config->regions) {
        *count = vc_config->regionCount;
        return vc_config->regions;
    }
    const uint32_t start = (uint32_t)__velto_ram_start;
    const uint32_t end = (uint32_t)__velto_ram_end;
    if (end > start) { /* both defined (an undefined weak symbol is 0) */
        vc_defaultRegion.start = start;
        vc_defaultRegion.size = end - start;
        *count = 1;
        return &vc_defaultRegion;
    }
    *count = 0;
    return 0;
}

/* Whether [address, address + size) may be read: word aligned and inside a
 * region that is saved (any address when none is). */
static __attribute__((unused)) int vc_readable(uint32_t address, uint32_t size) {
    uint32_t count;
    const VeltoCapture_Region* r = vc_regions(&count);
    if (address & 3u) {
        return 0;
    }
    if (count == 0) {
        return 1;
    }
    for (uint32_t i = 0; i < count; i++) {
        if (address >= r[i].start && size <= r[i].size &&
            address - r[i].start <= r[i].size - size) {
            return 1;
        }
    }
    return 0;
}

/* ---- the ELF core ---- */

#define VC_NOTE_WORDS 220
static uint32_t vc_notes[VC_NOTE_WORDS];
static uint32_t vc_noteWords;
static uint8_t vc_header[52 + 32];
static int vc_status;

static void vc_put(const void* data, uint32_t size) {
    if (vc_status == 0 && size != 0) {
        vc_status = vc_config->write(vc_config->context, data, size);
    }
}

static void vc_le16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static void vc_le32(uint8_t* p, uint32_t v) {
    vc_le16(p, v);
    vc_le16(p + 2, v >> 16);
}

static void vc_word(uint32_t v) {
    if (vc_noteWords < VC_NOTE_WORDS) {
        vc_notes[vc_noteWords++] = v;
    }
}

/* A note's header and name (NUL-terminated, padded to 4 bytes); the caller
 * adds descWords words of description. */
static void vc_noteHeader(const char* name, uint32_t descBytes, uint32_t type) {
    uint32_t n = 0;
    while (name[n]) {
        n++;
    }
    vc_word(n + 1);
    vc_word(descBytes);
    vc_word(type);
    for (uint32_t i = 0; i <= n; i += 4) {
        uint32_t w = 0;
        for (uint32_t k = 0; k < 4 && i + k < n; k++) {
            w |= (uint32_t)(uint8_t)name[i + k] << (8 * k);
        }
        vc_word(w);
    }
}

/* The GNU build ID note the linker made, if the program has one. */
static const uint8_t* vc_buildId(uint32_t* size) {
    const uint8_t* n = __velto_build_id;
    if (!n) {
        return 0;
    }
    const uint32_t namesz =
        n[0] | (uint32_t)n[1] << 8 | (uint32_t)n[2] << 16 | (uint32_t)n[3] << 24;
    const uint32_t descsz =
        n[4] | (uint32_t)n[5] << 8 | (uint32_t)n[6] << 16 | (uint32_t)n[7] << 24;
    const uint32_t type =
        n[8] | (uint32_t)n[9] << 8 | (uint32_t)n[10] << 16 | (uint32_t)n[11] << 24;
    if (namesz != 4 || type != 3 || descsz == 0 || descsz > 64 || n[12] != 'G' || n[13] != 'N' ||
        n[14] != 'U' || n[15] != 0) {
        return 0;
    }
    *size = descsz;
    return n + 16;
}

static void vc_buildNotes(void) {
    vc_noteWords = 0;
    /* NT_PRSTATUS: signal at 12, pid at 24, pr_reg at 72, pr_fpvalid at 144. */
    vc_noteHeader("CORE", 148, 1);
    for (uint32_t i = 0; i < 37; i++) {
        uint32_t w = 0;
        if (i == 3) {
            w = vc.signal; /* pr_cursig (16 bits) */
        } else if (i == 6) {
            w = 1; /* pr_pid */
        } else if (i >= 18 && i < 36) {
            w = vc.reg[i - 18];
        } else if (i == 36) {
            w = vc.fpu;
        }
        vc_word(w);
    }
    if (vc.fpu) {
        /* NT_ARM_VFP: d0-d31 then fpscr; the M-profile FPU has d0-d15. */
        vc_noteHeader("LINUX", 32 * 8 + 4, 0x400);
        for (uint32_t i = 0; i < 64; i++) {
            vc_word(i < 32 ? vc.s[i] : 0);
        }
        vc_word(vc.fpscr);
    }
    uint32_t idSize = 0;
    const uint8_t* id = vc_buildId(&idSize);
    if (id) {
        vc_noteHeader("GNU", idSize, 3);
        for (uint32_t i = 0; i < idSize; i += 4) {
            uint32_t w = 0;
            for (uint32_t k = 0; k < 4 && i + k < idSize; k++) {
                w |= (uint32_t)id[i + k] << (8 * k);
            }
            vc_word(w);
        }
    } else {
        /* No build ID: the program is named by the 64-bit FNV-1a hash of
         * its image between __velto_image_start and __velto_image_end. */
        uint32_t lo = 0x84222325u;
        uint32_t hi = 0xCBF29CE4u;
        const uint32_t start = (uint32_t)__velto_image_start;
        const uint32_t end = (uint32_t)__velto_image_end;
        if (end > start) {
            for (uint32_t a = start; a < end; a++) {
                lo ^= *(const uint8_t*)a;
                /* (hi:lo) times 0x100000001B3 = 2^40 + 0x1B3, in 32-bit
                 * steps (no library call on cores without a 64-bit
                 * multiply). */
                const uint32_t c = 0x1B3u;
                const uint32_t carry = ((lo >> 16) * c + (((lo & 0xFFFFu) * c) >> 16)) >> 16;
                hi = hi * c + carry + (lo << 8);
                lo = lo * c;
            }
            vc_pair(VELTO_NOTE_ID_HASH_START, (uint32_t)__velto_image_start);
            vc_pair(VELTO_NOTE_ID_HASH_END, (uint32_t)__velto_image_end);
        }
        vc_noteHeader("GNU", 8, 3);
        /* The hash's bytes most significant first, as it is printed. */
        vc_word(__builtin_bswap32(hi));
        vc_word(__builtin_bswap32(lo));
        for (uint32_t i = 0; i < vc.pairCount; i++) {
            if (vc.pairs[2 * i] == VELTO_NOTE_ID_FLAGS) {
                vc.pairs[2 * i + 1] |= VELTO_NOTE_FLAG_BUILD_ID_HASH;
            }
        }
    }
    vc_noteHeader(VELTO_NOTE_OWNER, 8 + 8 * vc.pairCount, VELTO_NOTE_TYPE_FAULT);
    vc_word(VELTO_NOTE_FAULT_VERSION);
    vc_word(vc.pairCount);
    for (uint32_t i = 0; i < 2 * vc.pairCount; i++) {
        vc_word(vc.pairs[i]);
    }
}

static void vc_writeCore(void) {
    uint32_t count;
    const VeltoCapture_Region* regions = vc_regions(&count);
    vc_buildNotes();
    const uint32_t phnum = 1 + count;
    const uint32_t notesAt = 52 + 32 * phnum;
    const uint32_t notesSize = 4 * vc_noteWords;

    uint8_t* h = vc_header;
    for (uint32_t i = 0; i < sizeof vc_header; i++) {
        h[i] = 0;
    }
    h[0] = 0x7F;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = 1;            /* ELFCLASS32 */
    h[5] = 1;            /* little endian */
    h[6] = 1;            /* EV_CURRENT */
    vc_le16(h + 16, 4);  /* ET_CORE */
    vc_le16(h + 18, 40); /* EM_ARM */
    vc_le32(h + 20, 1);
    vc_le32(h + 28, 52); /* e_phoff */
    vc_le16(h + 40, 52); /* e_ehsize */
    vc_le16(h + 42, 32); /* e_phentsize */
    vc_le16(h + 44, phnum);
    /* PT_NOTE */
    uint8_t* ph = h + 52;
    vc_le32(ph + 0, 4);
    vc_le32(ph + 4, notesAt);
    vc_le32(ph + 16, notesSize);
    vc_le32(ph + 28, 4);
    vc_put(h, 52 + 32);

    uint32_t offset = notesAt + notesSize;
    for (uint32_t i = 0; i < count; i++) {
        for (uint32_t k = 0; k < 32; k++) {
            ph[k] = 0;
        }
        vc_le32(ph + 0, 1); /* PT_LOAD */
        vc_le32(ph + 4, offset);
        vc_le32(ph + 8, regions[i].start);
        vc_le32(ph + 16, regions[i].size);
        vc_le32(ph + 20, regions[i].size);
        vc_le32(ph + 24, 6); /* RW */
        vc_le32(ph + 28, 4);
        vc_put(ph, 32);
        offset += regions[i].size;
    }
    vc_put(vc_notes, notesSize);
    for (uint32_t i = 0; i < count; i++) {
        vc_put((const void*)regions[i].start, regions[i].size);
    }
}

/* Set once a capture has begun: a fault inside the capture (a writer that
 * faults, a region that is not memory) must not start another one over the
 * first. */
static volatile uint32_t vc_busy;

static void vc_enter(void) {
    if (vc_busy) {
        for (;;) {
        }
    }
    vc_busy = 1;
}

static __attribute__((noreturn)) void vc_finish(void) {
    if (vc_config && vc_config->write) {
        vc_writeCore();
        if (vc_config->done) {
            vc_config->done(vc_config->context, vc_status);
        }
    }
    for (;;) {
    }
}

/* ---- the registers, by profile ---- */

#if defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#define REG32(a) (*(volatile const uint32_t*)(a))
#if defined(__ARM_ARCH_8M_MAIN__) || defined(__ARM_ARCH_8_1M_MAIN__)
#define VC_ARCH VELTO_NOTE_ARCH_V8M
#define VC_FAULT_REGS 1
#define VC_STACK_LIMITS 1
#elif defined(__ARM_ARCH_7M__) || defined(__ARM_ARCH_7EM__)
#define VC_ARCH VELTO_NOTE_ARCH_V7M
#define VC_FAULT_REGS 1
#define VC_STACK_LIMITS 0
#else
#define VC_ARCH VELTO_NOTE_ARCH_V6M /* ARMv6-M: HardFault only, no fault status registers */
#define VC_FAULT_REGS 0
#define VC_STACK_LIMITS 0
#endif

static int vc_security(void) {
#if VC_ARCH == VELTO_NOTE_ARCH_V8M
    return (REG32(0xE000ED44u) & 0xF0u) != 0; /* ID_PFR1.Security */
#else
    return 0;
#endif
}

/* Whether the FPU registers were read (CP10 enabled). */
static int vc_fpuOn(void) {
#ifdef __ARM_FP
    return (REG32(0xE000ED88u) & (0xFu << 20)) != 0;
#else
    return 0;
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
    vc_enter();
    const uint32_t er = raw->excLr;
    const int onPsp = (er & 4u) != 0;
    uint32_t base = onPsp ? raw->psp : raw->msp;
    uint32_t flags = 0;
    const int fpu = vc_fpuOn();
    /* ARMv8-M with the security extension: DCRS clear means the callee
     * registers (integrity signature, reserved word, R4-R11) lie below the
     * basic frame. */
    if (VC_ARCH == VELTO_NOTE_ARCH_V8M && vc_security() && !(er & 0x20u) && vc_readable(base, 40)) {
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
    vc_finish();
}

__attribute__((noreturn, used)) void VeltoCapture__Assert(const uint32_t* saved, uint32_t sp,
                                                          uint32_t lr, uint32_t psr) {
    vc_enter();
    const VC_Raw* raw = &VC__Raw;
    for (int i = 0; i < 13; i++) {
        vc.reg[i] = saved[i];
    }
    vc.reg[13] = sp;
    vc.reg[14] = lr;
    vc.reg[15] = (lr & ~1u) - 4u; /* the call (BL) */
    vc.reg[16] = psr | 0x01000000u;
    vc.reg[17] = saved[0];
    uint32_t flags = 0;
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
    vc_finish();
}

#else /* ARM: ARMv5, ARMv7-A, ARMv7-R */
#if __ARM_ARCH >= 7
#define VC_ARCH VELTO_NOTE_ARCH_V7AR
#else
#define VC_ARCH VELTO_NOTE_ARCH_V5
#endif
#define VC_VECTOR_UNDEFINED 1u
#define VC_VECTOR_DATA_ABORT 4u
#define VC_CPSR_THUMB 0x20u

__attribute__((noreturn, used)) void VeltoCapture__Fault(VC_Raw* raw) {
    vc_enter();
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
    vc_finish();
}

__attribute__((noreturn, used)) void VeltoCapture__Assert(const uint32_t* saved, uint32_t sp,
                                                          uint32_t lr, uint32_t psr) {
    vc_enter();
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
    vc_finish();
}
#endif
