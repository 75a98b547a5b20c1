/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Crash capture, the core writer: from the registers the register capture
 * gathered (VC__Capture) it writes the ELF core (docs/core-format.md):
 *   ELF header, program headers (PT_NOTE, one PT_LOAD per region kept),
 *   notes NT_PRSTATUS, [NT_ARM_VFP], NT_GNU_BUILD_ID, VELTO fault context,
 *   then the memory of each region,
 * within the writer's capacity, then ends in `done`. Also the reset record
 * and the CRC-32 the field writers share.
 */
#include <stddef.h>

#include "velto_capture_internal.h"

VC_Capture VC__Capture;
VC_Raw VC__Raw;
uint8_t VC__Stack[VC_STACK_SIZE] __attribute__((aligned(8)));
volatile uint32_t VC__State;
volatile uint32_t VC__Deferring;

static const VeltoCapture_Config* vc_config;

void VeltoCapture_Init(const VeltoCapture_Config* config) {
    vc_config = config;
}

int VeltoCapture_Busy(void) {
    return VC__State != VC_STATE_IDLE || VC__Deferring;
}

void VC__Pair(uint32_t id, uint32_t value) {
    VC_Capture* c = &VC__Capture;
    if (c->pairCount < VC_MAX_PAIRS) {
        c->pairs[2 * c->pairCount] = id;
        c->pairs[2 * c->pairCount + 1] = value;
        c->pairCount++;
    }
}

/* ---- CRC-32 (reflected, polynomial 0xEDB88320), four bits at a time ---- */

uint32_t VeltoCapture_Crc32(uint32_t crc, const void* data, uint32_t size) {
    static const uint32_t table[16] = {
        0x00000000u, 0x1DB71064u, 0x3B6E20C8u, 0x26D930ACu, 0x76DC4190u, 0x6B6B51F4u,
        0x4DB26158u, 0x5005713Cu, 0xEDB88320u, 0xF00F9344u, 0xD6D6A3E8u, 0xCB61B38Cu,
        0x9B64C2B0u, 0x86D3D2D4u, 0xA00AE278u, 0xBDBDF21Cu,
    };
    const uint8_t* p = (const uint8_t*)data;
    crc = ~crc;
    for (uint32_t i = 0; i < size; i++) {
        crc ^= p[i];
        crc = (crc >> 4) ^ table[crc & 15u];
        crc = (crc >> 4) ^ table[crc & 15u];
    }
    return ~crc;
}

/* ---- the reset record ---- */

#define VC_RECORD_MAGIC 0x56435252u /* "RRCV" */
typedef struct {
    uint32_t magic;
    VeltoCapture_Resets resets;
    uint32_t capturing; /* a capture ends in a reset: the next boot says so */
    uint32_t check;     /* CRC-32 of the words before it */
} VC_Record;

static VC_Record vc_record __attribute__((section(".noinit.velto")));

static uint32_t vc_recordCheck(void) {
    return VeltoCapture_Crc32(0, &vc_record, offsetof(VC_Record, check));
}

static int vc_recordValid(void) {
    return vc_record.magic == VC_RECORD_MAGIC && vc_record.check == vc_recordCheck();
}

static void vc_recordSeal(void) {
    vc_record.magic = VC_RECORD_MAGIC;
    vc_record.check = vc_recordCheck();
}

const VeltoCapture_Resets* VeltoCapture_Boot(uint32_t (*resetReason)(void* context),
                                             void* context) {
    if (!vc_recordValid()) {
        uint32_t* w = (uint32_t*)&vc_record;
        for (uint32_t i = 0; i < sizeof vc_record / 4; i++) {
            w[i] = 0;
        }
    }
    VeltoCapture_Resets* r = &vc_record.resets;
    r->bootCount++;
    r->flags &= VELTO_CAPTURE_RESET_CORE_STORED;
    r->reason = 0;
    if (vc_record.capturing) {
        r->flags |= VELTO_CAPTURE_RESET_AFTER_CAPTURE;
        vc_record.capturing = 0;
    }
    if (resetReason) {
        r->reason = resetReason(context);
        r->flags |= VELTO_CAPTURE_RESET_REASON_KNOWN;
    }
    vc_recordSeal();
    return r;
}

const VeltoCapture_Resets* VeltoCapture_ResetRecord(void) {
    return vc_recordValid() ? &vc_record.resets : 0;
}

/* ---- the regions ---- */

/* Linker symbols the program may define (see the module's README). */
extern const uint8_t __velto_ram_start[] __attribute__((weak));
extern const uint8_t __velto_ram_end[] __attribute__((weak));
extern const uint8_t __velto_build_id[] __attribute__((weak));
extern const uint8_t __velto_image_start[] __attribute__((weak));
extern const uint8_t __velto_image_end[] __attribute__((weak));
/* Defined by the linker script's check that the program has an identity (a
 * build ID, or the image symbols; see the module's README): without it the
 * program does not link. */
extern const uint8_t __velto_build_id_or_image_symbols[];

#define VC_MAX_ADDED 8
static VeltoCapture_Region vc_added[VC_MAX_ADDED];
static volatile uint32_t vc_addedCount;

int VeltoCapture_AddRegion(uint32_t start, uint32_t size, uint32_t priority) {
    if (vc_addedCount >= VC_MAX_ADDED || size == 0) {
        return -1;
    }
    VeltoCapture_Region* r = &vc_added[vc_addedCount];
    r->start = start;
    r->size = size;
    r->priority = priority;
    vc_addedCount = vc_addedCount + 1;
    return 0;
}

static VeltoCapture_Region vc_defaultRegion;

/* The configured regions (or the default RAM region). */
static const VeltoCapture_Region* vc_configRegions(uint32_t* count) {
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

/* Whether [address, address + size) lies in [start, start + length). */
static int vc_within(uint32_t start, uint32_t length, uint32_t address, uint32_t size) {
    return address >= start && size <= length && address - start <= length - size;
}

static int vc_inside(const VeltoCapture_Region* r, uint32_t address, uint32_t size) {
    return vc_within(r->start, r->size, address, size);
}

int VC__Readable(uint32_t address, uint32_t size) {
    if (address & 3u) {
        return 0;
    }
    uint32_t count;
    const VeltoCapture_Region* r = vc_configRegions(&count);
    const uint32_t added = vc_addedCount;
    if (count == 0 && added == 0) {
        return 1;
    }
    for (uint32_t i = 0; i < count; i++) {
        if (vc_inside(&r[i], address, size)) {
            return 1;
        }
    }
    for (uint32_t i = 0; i < added; i++) {
        if (vc_inside(&vc_added[i], address, size)) {
            return 1;
        }
    }
    const uint32_t start = (uint32_t)__velto_ram_start;
    const uint32_t end = (uint32_t)__velto_ram_end;
    return end > start && address >= start && size <= end - start &&
           address - start <= end - start - size;
}

/* ---- the plan: which regions go into the core ---- */

/* The faulting stack's neighbourhood: from 64 bytes below the SP to 1 KiB
 * above it, within the memory it lies in. */
#define VC_NEAR_BELOW 64u
#define VC_NEAR_ABOVE 1024u
#define VC_MAX_PLAN (1 + VC_MAX_ADDED + 7) /* more configured regions are left out */
_Static_assert(VC_MAX_PLAN <= 32, "a bit per piece");
#define VC_MAX_OMITTED 8

typedef struct {
    uint32_t start;
    uint32_t size; /* kept */
    uint32_t priority;
    uint32_t whole; /* size is the region's full size */
} VC_Piece;

static VC_Piece vc_plan[VC_MAX_PLAN];
static uint32_t vc_planCount;
static uint32_t vc_omitted[2 * VC_MAX_OMITTED];
static uint32_t vc_omittedCount; /* pieces in all (only VC_MAX_OMITTED recorded) */

static void vc_omit(uint32_t start, uint32_t size) {
    if (vc_omittedCount < VC_MAX_OMITTED) {
        vc_omitted[2 * vc_omittedCount] = start;
        vc_omitted[2 * vc_omittedCount + 1] = size;
    }
    vc_omittedCount++;
}

static void vc_planAdd(uint32_t start, uint32_t size, uint32_t priority) {
    if (vc_planCount < VC_MAX_PLAN) {
        VC_Piece* p = &vc_plan[vc_planCount++];
        p->start = start;
        p->size = size;
        p->priority = priority;
        p->whole = 1;
    } else {
        vc_omit(start, size);
    }
}

/* Collects the regions; within capacity bytes when not 0 (fixed bytes are
 * taken already: the ELF header, PT_NOTE and the notes), the stack's
 * neighbourhood first, then by priority. */
static void vc_makePlan(uint32_t capacity, uint32_t fixed) {
    vc_planCount = 0;
    vc_omittedCount = 0;
    uint32_t count;
    const VeltoCapture_Region* r = vc_configRegions(&count);
    for (uint32_t i = 0; i < count; i++) {
        vc_planAdd(r[i].start, r[i].size, r[i].priority);
    }
    const uint32_t added = vc_addedCount;
    for (uint32_t i = 0; i < added; i++) {
        vc_planAdd(vc_added[i].start, vc_added[i].size, vc_added[i].priority);
    }
    /* The neighbourhood, inside the region that holds the SP. */
    const uint32_t sp = VC__Capture.reg[13] & ~3u;
    const uint32_t planned = vc_planCount;
    for (uint32_t i = 0; i < planned; i++) {
        const VC_Piece* p = &vc_plan[i];
        if (vc_within(p->start, p->size, sp, 4) || (p->size && sp == p->start + p->size)) {
            const uint32_t below = sp - p->start < VC_NEAR_BELOW ? sp - p->start : VC_NEAR_BELOW;
            const uint32_t end = p->start + p->size;
            const uint32_t above = end - sp < VC_NEAR_ABOVE ? end - sp : VC_NEAR_ABOVE;
            if (vc_planCount < VC_MAX_PLAN && below + above) {
                VC_Piece* n = &vc_plan[vc_planCount++];
                n->start = sp - below;
                n->size = below + above;
                n->priority = 0xFFFFFFFFu;
                n->whole = 1;
            }
            break;
        }
    }
    if (capacity) {
        uint32_t used = fixed;
        uint32_t taken = 0; /* a bit per piece (VC_MAX_PLAN <= 32) */
        for (uint32_t k = 0; k < vc_planCount; k++) {
            /* The highest priority not yet taken; the neighbourhood first,
             * then equal priorities in their order. */
            uint32_t best = VC_MAX_PLAN;
            for (uint32_t i = 0; i < vc_planCount; i++) {
                if (!(taken & (1u << i)) &&
                    (best == VC_MAX_PLAN || vc_plan[i].priority > vc_plan[best].priority)) {
                    best = i;
                }
            }
            taken |= 1u << best;
            VC_Piece* p = &vc_plan[best];
            const uint32_t room = capacity > used + 32u ? capacity - used - 32u : 0;
            if (p->size <= room) {
                used += 32u + p->size;
            } else if (room >= 64u) {
                const uint32_t keep = room & ~3u;
                vc_omit(p->start + keep, p->size - keep);
                p->size = keep;
                p->whole = 0;
                used += 32u + keep;
            } else {
                vc_omit(p->start, p->size);
                p->size = 0;
                p->whole = 0;
            }
        }
    }
    /* A piece inside another one kept whole is saved already (of two
     * equal ones, the first stays). */
    for (uint32_t i = 0; i < vc_planCount; i++) {
        VC_Piece* p = &vc_plan[i];
        for (uint32_t k = 0; k < vc_planCount && p->size; k++) {
            const VC_Piece* q = &vc_plan[k];
            const int same = p->start == q->start && p->size == q->size;
            if (k != i && q->whole && q->size && vc_within(q->start, q->size, p->start, p->size) &&
                !(same && i < k)) {
                p->size = 0;
            }
        }
    }
}

/* ---- the ELF core ---- */

/* The notes are made twice: first counted (their size, and their CRC-32 as
 * the core's id), then written through a small buffer. */
static uint32_t vc_noteBuffer[8];
static uint32_t vc_noteFill;
static uint32_t vc_noteWords;
static uint32_t vc_noteCrc;
static uint32_t vc_noteWriting;
static uint8_t vc_header[52 + 32];
static int vc_status;
static VeltoCapture_Writer vc_writer;

static void vc_kick(void) {
    if (vc_config && vc_config->kick) {
        vc_config->kick(vc_config->context);
    }
}

static void vc_put(const void* data, uint32_t size) {
    if (vc_status == 0 && size != 0) {
        vc_status = vc_writer.write(vc_writer.context, data, size);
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

static void vc_noteFlush(void) {
    vc_put(vc_noteBuffer, 4 * vc_noteFill);
    vc_noteFill = 0;
}

static void vc_word(uint32_t v) {
    vc_noteWords++;
    if (!vc_noteWriting) {
        vc_noteCrc = VeltoCapture_Crc32(vc_noteCrc, &v, 4);
        return;
    }
    vc_noteBuffer[vc_noteFill++] = v;
    if (vc_noteFill == sizeof vc_noteBuffer / 4) {
        vc_noteFlush();
    }
}

/* A note's header and name (NUL-terminated, padded to 4 bytes); the caller
 * adds the description. */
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

/* The program's identity for NT_GNU_BUILD_ID: its build ID, or the 64-bit
 * FNV-1a hash of its image between __velto_image_start and
 * __velto_image_end (hashed once per capture). */
static uint32_t vc_hash[2];
static int vc_hashed;

static void vc_hashImage(void) {
    /* A reference the linker must resolve (the check above). */
    __asm volatile("" ::"r"(__velto_build_id_or_image_symbols));
    uint32_t lo = 0x84222325u;
    uint32_t hi = 0xCBF29CE4u;
    const uint32_t start = (uint32_t)__velto_image_start;
    const uint32_t end = (uint32_t)__velto_image_end;
    for (uint32_t a = start; a < end; a++) {
        lo ^= *(const uint8_t*)a;
        /* (hi:lo) times 0x100000001B3 = 2^40 + 0x1B3, in 32-bit steps (no
         * library call on cores without a 64-bit multiply). */
        const uint32_t c = 0x1B3u;
        const uint32_t carry = ((lo >> 16) * c + (((lo & 0xFFFFu) * c) >> 16)) >> 16;
        hi = hi * c + carry + (lo << 8);
        lo = lo * c;
        if ((a & 0x3FFu) == 0) {
            vc_kick();
        }
    }
    vc_hash[0] = hi;
    vc_hash[1] = lo;
    vc_hashed = 1;
}

/* Counts the notes (writing 0) or writes them (writing 1). */
static void vc_buildNotes(uint32_t writing) {
    VC_Capture* c = &VC__Capture;
    vc_noteWords = 0;
    vc_noteCrc = 0;
    vc_noteFill = 0;
    vc_noteWriting = writing;
    /* NT_PRSTATUS: signal at 12, pid at 24, pr_reg at 72, pr_fpvalid at 144. */
    vc_noteHeader("CORE", 148, 1);
    for (uint32_t i = 0; i < 37; i++) {
        uint32_t w = 0;
        if (i == 3) {
            w = c->signal; /* pr_cursig (16 bits) */
        } else if (i == 6) {
            w = 1; /* pr_pid */
        } else if (i >= 18 && i < 36) {
            w = c->reg[i - 18];
        } else if (i == 36) {
            w = c->fpu;
        }
        vc_word(w);
    }
    if (c->fpu) {
        /* NT_ARM_VFP: d0-d31 then fpscr; the M-profile FPU has d0-d15. */
        vc_noteHeader("LINUX", 32 * 8 + 4, 0x400);
        for (uint32_t i = 0; i < 64; i++) {
            vc_word(i < 32 ? c->s[i] : 0);
        }
        vc_word(c->fpscr);
    }
    uint32_t idSize = 0;
    const uint8_t* id = vc_buildId(&idSize);
    uint32_t hashPairs = 0;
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
        if (!vc_hashed) {
            vc_hashImage();
        }
        hashPairs = (uint32_t)__velto_image_end > (uint32_t)__velto_image_start ? 2u : 0u;
        vc_noteHeader("GNU", 8, 3);
        /* The hash's bytes most significant first, as it is printed. */
        vc_word(__builtin_bswap32(vc_hash[0]));
        vc_word(__builtin_bswap32(vc_hash[1]));
    }
    const uint32_t recorded = vc_omittedCount < VC_MAX_OMITTED ? vc_omittedCount : VC_MAX_OMITTED;
    const uint32_t omittedPairs = vc_omittedCount ? 2u * recorded + 1u : 0u;
    const uint32_t pairs = c->pairCount + hashPairs + omittedPairs;
    vc_noteHeader(VELTO_NOTE_OWNER, 8 + 8 * pairs, VELTO_NOTE_TYPE_FAULT);
    vc_word(VELTO_NOTE_FAULT_VERSION);
    vc_word(pairs);
    for (uint32_t i = 0; i < c->pairCount; i++) {
        vc_word(c->pairs[2 * i]);
        uint32_t v = c->pairs[2 * i + 1];
        if (c->pairs[2 * i] == VELTO_NOTE_ID_FLAGS) {
            v |= id ? 0u : VELTO_NOTE_FLAG_BUILD_ID_HASH;
            v |= omittedPairs ? VELTO_NOTE_FLAG_OMITTED : 0u;
        }
        vc_word(v);
    }
    if (hashPairs) {
        vc_word(VELTO_NOTE_ID_HASH_START);
        vc_word((uint32_t)__velto_image_start);
        vc_word(VELTO_NOTE_ID_HASH_END);
        vc_word((uint32_t)__velto_image_end);
    }
    if (omittedPairs) {
        for (uint32_t i = 0; i < recorded; i++) {
            vc_word(VELTO_NOTE_ID_OMITTED_START);
            vc_word(vc_omitted[2 * i]);
            vc_word(VELTO_NOTE_ID_OMITTED_SIZE);
            vc_word(vc_omitted[2 * i + 1]);
        }
        vc_word(VELTO_NOTE_ID_OMITTED_COUNT);
        vc_word(vc_omittedCount);
    }
    if (writing) {
        vc_noteFlush();
    }
}

/* What the note records besides the registers: the reset record and the
 * identity callbacks. */
static void vc_describe(void) {
    const VeltoCapture_Resets* r = VeltoCapture_ResetRecord();
    if (r) {
        VC__Pair(VELTO_NOTE_ID_BOOT_COUNT, r->bootCount);
        VC__Pair(VELTO_NOTE_ID_CRASH_COUNT, r->crashCount);
        VC__Pair(VELTO_NOTE_ID_RESET_REASON, r->reason);
        VC__Pair(VELTO_NOTE_ID_RESET_FLAGS, r->flags);
        VC__Pair(VELTO_NOTE_ID_LAST_STATUS, (uint32_t)r->lastStatus);
    }
    const VeltoCapture_Identity* id = vc_config ? vc_config->identity : 0;
    if (!id) {
        return;
    }
    void* ctx = vc_config->context;
    if (id->firmwareVersion) {
        VC__Pair(VELTO_NOTE_ID_FIRMWARE_VERSION, id->firmwareVersion(ctx));
    }
    if (id->deviceId) {
        uint8_t bytes[16];
        for (uint32_t i = 0; i < sizeof bytes; i++) {
            bytes[i] = 0;
        }
        uint32_t n = id->deviceId(ctx, bytes, sizeof bytes);
        n = n > sizeof bytes ? sizeof bytes : n;
        VC__Pair(VELTO_NOTE_ID_DEVICE_ID_LENGTH, n);
        for (uint32_t i = 0; i < n; i += 4) {
            VC__Pair(VELTO_NOTE_ID_DEVICE_ID + i / 4,
                     (uint32_t)bytes[i] | (uint32_t)bytes[i + 1] << 8 |
                         (uint32_t)bytes[i + 2] << 16 | (uint32_t)bytes[i + 3] << 24);
        }
    }
    if (id->time) {
        uint64_t t = 0;
        const uint32_t kind = id->time(ctx, &t);
        if (kind) {
            VC__Pair(VELTO_NOTE_ID_TIME_KIND, kind);
            VC__Pair(VELTO_NOTE_ID_TIME_LOW, (uint32_t)t);
            VC__Pair(VELTO_NOTE_ID_TIME_HIGH, (uint32_t)(t >> 32));
        }
    }
}

static void vc_writeCore(void) {
    /* The notes' largest size: with every omitted piece recorded. */
    vc_omittedCount = VC_MAX_OMITTED;
    vc_buildNotes(0);
    const uint32_t notesMax = 4 * vc_noteWords;
    vc_makePlan(vc_writer.capacity, 52 + 32 + notesMax);
    vc_buildNotes(0);
    uint32_t loads = 0;
    for (uint32_t i = 0; i < vc_planCount; i++) {
        loads += vc_plan[i].size ? 1u : 0u;
    }
    const uint32_t phnum = 1 + loads;
    const uint32_t notesAt = 52 + 32 * phnum;
    const uint32_t notesSize = 4 * vc_noteWords;
    uint32_t total = notesAt + notesSize;
    for (uint32_t i = 0; i < vc_planCount; i++) {
        total += vc_plan[i].size;
    }
    if (vc_writer.begin) {
        vc_status = vc_writer.begin(vc_writer.context, total, vc_noteCrc);
    }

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
    for (uint32_t i = 0; i < vc_planCount; i++) {
        const VC_Piece* p = &vc_plan[i];
        if (!p->size) {
            continue;
        }
        for (uint32_t k = 0; k < 32; k++) {
            ph[k] = 0;
        }
        vc_le32(ph + 0, 1); /* PT_LOAD */
        vc_le32(ph + 4, offset);
        vc_le32(ph + 8, p->start);
        vc_le32(ph + 16, p->size);
        vc_le32(ph + 20, p->size);
        vc_le32(ph + 24, 6); /* RW */
        vc_le32(ph + 28, 4);
        vc_put(ph, 32);
        offset += p->size;
    }
    vc_buildNotes(1);
    vc_kick();
    for (uint32_t i = 0; i < vc_planCount; i++) {
        const VC_Piece* p = &vc_plan[i];
        for (uint32_t at = 0; at < p->size && vc_status == 0; at += 1024u) {
            const uint32_t n = p->size - at < 1024u ? p->size - at : 1024u;
            vc_put((const void*)(p->start + at), n);
            vc_kick();
        }
    }
    if (vc_status == 0 && vc_writer.end) {
        vc_status = vc_writer.end(vc_writer.context);
    }
}

/* ---- the end: done, or a reset ---- */

int VC__Begin(void) {
    if (VC__State != VC_STATE_IDLE) {
        return 0;
    }
    VC__State = VC_STATE_CAPTURING;
    VC__Deferring = 0;
    VC__Capture.pairCount = 0;
    VC__Capture.fpu = 0;
    if (vc_recordValid()) {
        vc_record.resets.crashCount++;
        vc_recordSeal();
    }
    return 1;
}

/* Records the status, makes memory coherent and calls done; a reset when
 * done returns or is not given. */
static __attribute__((noreturn)) void vc_end(int status) {
    VC__State = VC_STATE_ENDING;
    if (vc_recordValid()) {
        vc_record.resets.lastStatus = status;
        vc_record.resets.flags &= ~VELTO_CAPTURE_RESET_CORE_STORED;
        vc_record.resets.flags |= status == 0 ? VELTO_CAPTURE_RESET_CORE_STORED : 0u;
        vc_record.capturing = 1;
        vc_recordSeal();
    }
    if (VC__Capture.privileged) {
        VC__CleanCaches();
    }
    if (vc_config && vc_config->done) {
        vc_config->done(vc_config->context, status);
    }
    VC__Reset();
}

void VC__Finish(void) {
    vc_status = VELTO_CAPTURE_NO_WRITER;
    if (vc_config) {
        if (vc_config->writer) {
            vc_writer = *vc_config->writer;
        } else {
            vc_writer.begin = 0;
            vc_writer.write = vc_config->write;
            vc_writer.end = 0;
            vc_writer.context = vc_config->context;
            vc_writer.capacity = 0;
        }
        if (vc_writer.write) {
            vc_status = 0;
            if (VC__Capture.privileged) {
                VC__PrepareSystem();
            }
            vc_describe();
            vc_writeCore();
        }
    }
    vc_end(vc_status);
}

/* A fault inside the capture (the entries come here while one runs): the
 * core is given up, done hears why. */
__attribute__((noreturn, used)) void VeltoCapture__Failed(void) {
    VC__Deferring = 0;
    if (VC__State == VC_STATE_ENDING) {
        VC__Reset(); /* done itself faulted */
    }
    vc_end(VELTO_CAPTURE_FAULTED);
}

/* ---- the data cache and the reset, by profile ---- */

#if defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#define REG32(a) (*(volatile uint32_t*)(a))

void VC__Reset(void) {
    __asm volatile("dsb" ::: "memory");
    /* VECTKEY, SYSRESETREQ; PRIGROUP kept. */
    REG32(0xE000ED0Cu) = 0x05FA0004u | (REG32(0xE000ED0Cu) & 0x700u);
    __asm volatile("dsb" ::: "memory");
    for (;;) { /* the reset takes a few cycles */
    }
}
#else
void VC__Reset(void) {
    /* No architectural reset: wait, every interrupt masked, for the
     * board's watchdog. */
    __asm volatile("mrs r0, cpsr\n orr r0, r0, #0xC0\n msr cpsr_c, r0" ::: "r0", "memory");
    for (;;) {
#if __ARM_ARCH >= 7
        __asm volatile("wfi" ::: "memory");
#else
        __asm volatile("mcr p15, 0, %0, c7, c0, 4" ::"r"(0) : "memory");
#endif
    }
}
#endif
