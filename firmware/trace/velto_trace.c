/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Trace recorder: the ring writer, the critical section and the timestamp.
 * Format: velto_trace_format.h; API: velto_trace.h.
 *
 * Every event is written in one critical section: the timestamp is taken,
 * a VT_EV_TIME_HIGH pair goes first when the timestamp's high part changed,
 * in streaming mode a VT_EV_DROPPED slot when events were dropped since the
 * last one written, then the event's one or two slots; write_index is
 * published last.
 */
#include "velto_trace.h"

#if defined(__ARM_ARCH_PROFILE) && __ARM_ARCH_PROFILE == 'M'
#define VT_CORTEX_M 1
#else
#define VT_CORTEX_M 0
#endif
/* ARMv6-M and ARMv8-M baseline have no cycle counter. */
#if VT_CORTEX_M && !defined(__ARM_ARCH_6M__) && !defined(__ARM_ARCH_8M_BASE__)
#define VT_HAVE_DWT 1
#else
#define VT_HAVE_DWT 0
#endif

#define VT_REG32(a) (*(volatile uint32_t*)(a))
#define VT_ICSR VT_REG32(0xE000ED04u)
#define VT_ICSR_PENDSTSET (1u << 26)
#define VT_SYST_RVR VT_REG32(0xE000E014u)
#define VT_SYST_CVR VT_REG32(0xE000E018u)
#define VT_DEMCR VT_REG32(0xE000EDFCu)
#define VT_DEMCR_TRCENA (1u << 24)
#define VT_DWT_CTRL VT_REG32(0xE0001000u)
#define VT_DWT_CTRL_NOCYCCNT (1u << 25)
#define VT_DWT_CTRL_CYCCNTENA 1u
#define VT_DWT_CYCCNT VT_REG32(0xE0001004u)
#define VT_DWT_LAR VT_REG32(0xE0001FB0u)
#define VT_DWT_UNLOCK 0xC5ACCE55u

velto_trace_control_t velto_trace_control;

/* The recorder's own state; the control block is what the host sees. */
static struct {
    uint32_t* ring; /* kept here: a debugger's write to the block cannot move it */
    uint32_t mask;  /* capacity - 1 */
    uint32_t mode;
    uint32_t run;              /* 0: stopped, else VT_RUN(the VT_TS_... source) */
    uint32_t last_lo, last_hi; /* the last timestamp taken */
    uint32_t dropped_reported; /* `dropped` when the last gap slot was written */
    const volatile uint32_t* ticks;
    VeltoTrace_TimestampFn user;
} vt;

#define VT_BARRIER() __asm volatile("" ::: "memory")
#define VT_RUN(source) ((source) + 1u)

/* Masks interrupts; returns what to restore. (A build for another CPU,
 * the host's unit test, has no interrupts.) */
static inline uint32_t vt_lock(void) {
    uint32_t old;
#if !defined(__arm__)
    old = 0;
#elif VT_CORTEX_M
    __asm volatile("mrs %0, primask\n cpsid i" : "=r"(old)::"memory");
#else
    uint32_t tmp;
    __asm volatile("mrs %0, cpsr\n orr %1, %0, #0xC0\n msr cpsr_c, %1"
                   : "=r"(old), "=&r"(tmp)::"memory");
#endif
    return old;
}

static inline void vt_unlock(uint32_t old) {
#if !defined(__arm__)
    (void)old;
#elif VT_CORTEX_M
    __asm volatile("msr primask, %0" ::"r"(old) : "memory");
#else
    __asm volatile("msr cpsr_c, %0" ::"r"(old) : "memory");
#endif
}

/* 1 when the caller could not mask interrupts. */
static inline int vt_unprivileged(void) {
#if !defined(__arm__)
    return 0;
#elif VT_CORTEX_M
    uint32_t control;
    uint32_t ipsr;
    __asm volatile("mrs %0, control\n mrs %1, ipsr" : "=r"(control), "=r"(ipsr));
    return (control & 1u) && ipsr == 0;
#else
    uint32_t cpsr;
    __asm volatile("mrs %0, cpsr" : "=r"(cpsr));
    return (cpsr & 0x1Fu) == 0x10u;
#endif
}

/* A 32-bit count that wraps, extended by the last timestamp's high word:
 * a count below the last one by half the range or more wrapped; one a
 * little below it (a timer read a hair early) is taken as the last one. */
static inline uint64_t vt_extend32(uint32_t raw) {
    uint32_t hi = vt.last_hi;
    if (raw < vt.last_lo) {
        if (vt.last_lo - raw >= 0x80000000u) {
            hi++;
        } else {
            raw = vt.last_lo;
        }
    }
    return ((uint64_t)hi << 32) | raw;
}

#if VT_CORTEX_M
/* ticks * period + into, period at most 2^24 (SysTick's). ARMv6-M has no
 * 32 x 32 -> 64-bit multiply: four 16-bit products in 32-bit words, far
 * cheaper than the library's 64 x 64 one. */
static inline uint64_t vt_ticks_time(uint32_t ticks, uint32_t period, uint32_t into) {
#if defined(__ARM_ARCH_6M__) || defined(__ARM_ARCH_8M_BASE__)
    const uint32_t th = ticks >> 16, tl = ticks & 0xFFFFu;
    const uint32_t ph = period >> 16, pl = period & 0xFFFFu;
    uint32_t lo = tl * pl + into; /* below 2^32: pl, tl below 2^16, into below 2^24 */
    uint32_t hi = th * ph;
    uint32_t m = th * pl;
    uint32_t x = m << 16;
    lo += x;
    hi += (m >> 16) + (lo < x);
    m = tl * ph;
    x = m << 16;
    lo += x;
    hi += (m >> 16) + (lo < x);
    return ((uint64_t)hi << 32) | lo;
#else
    return (uint64_t)ticks * period + into;
#endif
}

/* Ticks * period + the counts since the counter last reached 0 (where it
 * pends the tick). A tick still pending (the kernel counts it once its
 * handler runs) counts, and CVR is read again, after the reload. A tick
 * the handler has taken but not counted yet (a hook early in that handler,
 * or in an interrupt that preempted it) shows as time going back, and
 * counts too. Before SysTick runs (CVR 0) the time is the tick count. */
static inline uint64_t vt_systick(void) {
    const uint32_t period = VT_SYST_RVR + 1u;
    uint32_t cv = VT_SYST_CVR;
    uint32_t ticks = *vt.ticks;
    if (__builtin_expect((VT_ICSR & VT_ICSR_PENDSTSET) != 0, 0)) {
        VT_BARRIER(); /* a branch, not conditional instructions: it is rare */
        cv = VT_SYST_CVR;
        ticks++;
    }
    const uint32_t into = cv ? period - cv : 0u;
    uint64_t ts = vt_ticks_time(ticks, period, into);
    if (__builtin_expect(ts < (((uint64_t)vt.last_hi << 32) | vt.last_lo), 0)) {
        ts += period;
    }
    return ts;
}
#endif

/* The sources of a 32-bit count: the DWT, or the user's function. */
__attribute__((noinline)) static uint64_t vt_now_count(void) {
#if VT_HAVE_DWT
    if (vt.run == VT_RUN(VT_TS_DWT)) {
        return vt_extend32(VT_DWT_CYCCNT);
    }
#endif
    return vt_extend32(vt.user());
}

/* Called with interrupts masked. */
static inline uint64_t vt_now(void) {
    uint64_t ts;
#if VT_CORTEX_M
    if (vt.run == VT_RUN(VT_TS_SYSTICK)) {
        ts = vt_systick();
    } else
#endif
    {
        ts = vt_now_count();
    }
    vt.last_lo = (uint32_t)ts;
    vt.last_hi = (uint32_t)(ts >> 32);
    return ts;
}

/* A slot's type counts as an event (what flight mode counts when it is
 * overwritten): not empty, not a second slot, not the recorder's own. */
static inline uint32_t vt_is_event(uint32_t word0) {
    /* Types 1..8, or 0x80 and above (marks), compared on the whole word. */
    return word0 - (VT_EV_SWITCH << VT_TYPE_SHIFT) <
               ((VT_EV_MARK_TEXT + 1u - VT_EV_SWITCH) << VT_TYPE_SHIFT) ||
           (int32_t)word0 < 0;
}

/* Writes an event of one slot (two: arg is its VT_EV_ARG slot's payload)
 * at the timestamp just taken, in every case: a new high part, a gap to
 * mark, a full ring. head: the type in bits 31..24. Called with interrupts
 * masked. */
__attribute__((noinline)) static void vt_write(uint32_t payload, uint32_t head, uint32_t arg,
                                               uint32_t two) {
    volatile velto_trace_control_t* const c = &velto_trace_control;
    const uint32_t low = vt.last_lo & VT_LOW_MASK;
    const uint32_t high = (vt.last_hi << 8) | (vt.last_lo >> 24);
    const uint32_t prev_high = c->time_high;
    const int new_high = high != prev_high;
    uint32_t need = 1u + two + (new_high ? 2u : 0u);
    const uint32_t mask = vt.mask;
    uint32_t* const ring = vt.ring;
    uint32_t w = c->write_index;
    uint32_t gap = 0;
    if (vt.mode == VT_MODE_STREAMING) {
        gap = c->dropped - vt.dropped_reported;
        need += gap ? 1u : 0u;
        uint32_t used = w - c->read_index;
        if (used > mask + 1u) {
            used = mask + 1u; /* a read index the host spoiled: full */
        }
        if (need > mask + 1u - used) {
            c->dropped = c->dropped + 1u;
            return;
        }
    } else {
        /* The slots about to be overwritten: count the events they begin. */
        uint32_t lost = 0;
        for (uint32_t i = 0; i < need; i++) {
            lost += vt_is_event(ring[2u * ((w + i) & mask)]);
        }
        c->dropped = c->dropped + lost;
    }
    uint32_t* s;
    if (new_high) {
        s = ring + 2u * (w++ & mask);
        s[0] = (VT_EV_TIME_HIGH << VT_TYPE_SHIFT) | low;
        s[1] = high;
        s = ring + 2u * (w++ & mask);
        s[0] = (VT_EV_ARG << VT_TYPE_SHIFT) | low;
        s[1] = prev_high;
    }
    if (gap) {
        s = ring + 2u * (w++ & mask);
        s[0] = (VT_EV_DROPPED << VT_TYPE_SHIFT) | low;
        s[1] = gap;
        vt.dropped_reported += gap;
    }
    s = ring + 2u * (w++ & mask);
    s[0] = head | low;
    s[1] = payload;
    if (two) {
        s = ring + 2u * (w++ & mask);
        s[0] = (VT_EV_ARG << VT_TYPE_SHIFT) | low;
        s[1] = arg;
    }
    VT_BARRIER();
    c->time_high = high;
    c->write_index = w;
}

/* An event of one slot. The usual case (the high part unchanged, and in
 * flight mode, or in streaming mode with room and no gap to mark) is
 * written here; every other goes through vt_write. Inlined in the hooks of
 * the frequent events (a switch, an interrupt, a ready task); the others
 * share vt_put1. */
static inline __attribute__((always_inline)) void vt_put1_inline(uint32_t payload, uint32_t head) {
    volatile velto_trace_control_t* const c = &velto_trace_control;
    const uint32_t key = vt_lock();
    if (vt.run) {
        const uint64_t ts = vt_now();
        const uint32_t w = c->write_index;
        uint32_t* const s = vt.ring + 2u * (w & vt.mask);
        int usual = 0;
        if ((uint32_t)(ts >> 24) == c->time_high) {
            if (vt.mode == VT_MODE_FLIGHT) {
                c->dropped = c->dropped + vt_is_event(s[0]);
                usual = 1;
            } else {
                usual = c->dropped == vt.dropped_reported && w - c->read_index <= vt.mask;
            }
        }
        if (usual) {
            s[0] = head | ((uint32_t)ts & VT_LOW_MASK);
            s[1] = payload;
            VT_BARRIER();
            c->write_index = w + 1u;
        } else {
            vt_write(payload, head, 0, 0);
        }
    }
    vt_unlock(key);
}

__attribute__((noinline)) static void vt_put1(uint32_t payload, uint32_t head) {
    vt_put1_inline(payload, head);
}

__attribute__((noinline)) static void vt_put2(uint32_t head, uint32_t payload, uint32_t arg) {
    const uint32_t key = vt_lock();
    if (vt.run) {
        (void)vt_now();
        vt_write(payload, head, arg, 1);
    }
    vt_unlock(key);
}

#define VT_HEAD(type) ((uint32_t)(type) << VT_TYPE_SHIFT)

void VeltoTrace_TaskSwitchedIn(const void* task) {
    vt_put1_inline((uint32_t)(uintptr_t)task, VT_HEAD(VT_EV_SWITCH));
}

void VeltoTrace_IsrEnter(uint32_t number) {
    vt_put1_inline(number, VT_HEAD(VT_EV_ISR_ENTER));
}

void VeltoTrace_IsrExit(uint32_t number) {
    vt_put1_inline(number, VT_HEAD(VT_EV_ISR_EXIT));
}

void VeltoTrace_TaskReady(const void* task) {
    vt_put1_inline((uint32_t)(uintptr_t)task, VT_HEAD(VT_EV_READY));
}

void VeltoTrace_TaskCreate(const void* task, const char* name) {
    vt_put2(VT_HEAD(VT_EV_CREATE), (uint32_t)(uintptr_t)task, (uint32_t)(uintptr_t)name);
}

void VeltoTrace_TaskDelete(const void* task) {
    vt_put1((uint32_t)(uintptr_t)task, VT_HEAD(VT_EV_DELETE));
}

void VeltoTrace_TaskRename(const void* task, const char* name) {
    vt_put2(VT_HEAD(VT_EV_RENAME), (uint32_t)(uintptr_t)task, (uint32_t)(uintptr_t)name);
}

int VeltoTrace_Mark(uint32_t id, uint32_t value) {
    if (id > VT_MARK_ID_MAX || vt_unprivileged()) {
        return -1;
    }
    vt_put1(value, VT_HEAD(VT_EV_MARK | id));
    return 0;
}

int VeltoTrace_MarkText(const char* text) {
    if (vt_unprivileged()) {
        return -1;
    }
    vt_put1((uint32_t)(uintptr_t)text, VT_HEAD(VT_EV_MARK_TEXT));
    return 0;
}

#if VT_HAVE_DWT
/* The cycle counter, enabled; 1 when it is there and counts. */
static int vt_dwt_counts(void) {
    VT_DEMCR = VT_DEMCR | VT_DEMCR_TRCENA;
    VT_DWT_LAR = VT_DWT_UNLOCK; /* the Cortex-M7's software lock; ignored elsewhere */
    if (VT_DWT_CTRL & VT_DWT_CTRL_NOCYCCNT) {
        return 0;
    }
    VT_DWT_CTRL = VT_DWT_CTRL | VT_DWT_CTRL_CYCCNTENA;
    const uint32_t first = VT_DWT_CYCCNT;
    for (volatile uint32_t i = 0; i < 16u; i++) {
    }
    return VT_DWT_CYCCNT != first;
}
#endif

static int vt_pick_timestamp(const VeltoTrace_Config* config) {
    vt.user = config->timestamp;
    vt.ticks = config->tick_count;
    if (config->timestamp) {
        return VT_TS_USER;
    }
#if VT_HAVE_DWT
    if (vt_dwt_counts()) {
        return VT_TS_DWT;
    }
#endif
#if VT_CORTEX_M
    if (config->tick_count) {
        return VT_TS_SYSTICK;
    }
#endif
    return -1;
}

void VeltoTrace_Stop(void) {
    const uint32_t key = vt_lock();
    vt.run = 0;
    velto_trace_control.flags &= ~VT_FLAG_ENABLED;
    vt_unlock(key);
}

int VeltoTrace_Start(const VeltoTrace_Config* config) {
    const uint32_t cap = config ? config->capacity : 0u;
    if (!config || !config->buffer || ((uintptr_t)config->buffer & 3u) || cap < 8u ||
        (cap & (cap - 1u)) || cap > 0x10000000u) {
        return VT_ERR_BUFFER;
    }
    if (config->mode != VT_MODE_STREAMING && config->mode != VT_MODE_FLIGHT) {
        return VT_ERR_MODE;
    }
    VeltoTrace_Stop();
    const int source = vt_pick_timestamp(config);
    if (source < 0) {
        return VT_ERR_TIMESTAMP;
    }
    const uint32_t key = vt_lock();
    volatile velto_trace_control_t* const c = &velto_trace_control;
    c->magic = 0; /* a host sees a whole block or none */
    VT_BARRIER();
    uint32_t* const ring = (uint32_t*)config->buffer;
    for (uint32_t i = 0; i < 2u * cap; i++) {
        ring[i] = 0;
    }
    vt.ring = ring;
    vt.mask = cap - 1u;
    vt.mode = config->mode;
    vt.run = 0;
    vt.last_lo = 0;
    vt.last_hi = 0;
    vt.dropped_reported = 0;
    c->version = VT_FORMAT_VERSION;
    c->slot_size = VT_SLOT_SIZE;
    c->capacity = cap;
    c->buffer = (uint32_t)(uintptr_t)config->buffer;
    c->write_index = 0;
    c->read_index = 0;
    c->mode = config->mode;
    c->dropped = 0;
    c->timestamp_hz = config->clock_hz;
    c->time_high = 0;
    c->reserved = 0;
    c->flags = (uint32_t)source << VT_FLAG_TS_SHIFT;
    VT_BARRIER();
    c->magic = VT_MAGIC;
    VT_BARRIER();
    c->flags = ((uint32_t)source << VT_FLAG_TS_SHIFT) | VT_FLAG_ENABLED;
    vt.run = VT_RUN((uint32_t)source);
    vt_unlock(key);
    return VT_OK;
}
