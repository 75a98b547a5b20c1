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
    uint32_t source;           /* VT_TS_... */
    uint32_t last_lo, last_hi; /* the last timestamp taken */
    uint32_t dropped_reported; /* `dropped` when the last gap slot was written */
    const volatile uint32_t* ticks;
    VeltoTrace_TimestampFn user;
} vt;

#define VT_BARRIER() __asm volatile("" ::: "memory")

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
/* Ticks * period + the cycles since the last reload. A wrap whose
 * interrupt is still pending counts as a tick; one that the tick handler
 * has taken but not counted yet (a hook early in that handler, or in an
 * interrupt that preempted it) shows as time going back, and counts too. */
static inline uint64_t vt_systick(void) {
    const uint32_t period = VT_SYST_RVR + 1u;
    const uint32_t p1 = VT_ICSR & VT_ICSR_PENDSTSET;
    uint32_t cv = VT_SYST_CVR;
    const uint32_t p2 = VT_ICSR & VT_ICSR_PENDSTSET;
    if (p1 != p2) {
        cv = VT_SYST_CVR; /* it wrapped just now: read after the wrap */
    }
    const uint32_t ticks = *vt.ticks + (p2 ? 1u : 0u);
    /* The period begins where the counter reaches 0 (and pends the tick). */
    const uint32_t into = cv ? period - cv : 0u;
    uint64_t ts = (uint64_t)ticks * period + into;
    const uint64_t last = ((uint64_t)vt.last_hi << 32) | vt.last_lo;
    if (ts < last) {
        ts += period;
    }
    return ts;
}
#endif

/* Called with interrupts masked. */
static inline uint64_t vt_now(void) {
    uint64_t ts;
    switch (vt.source) {
#if VT_HAVE_DWT
        case VT_TS_DWT:
            ts = vt_extend32(VT_DWT_CYCCNT);
            break;
#endif
#if VT_CORTEX_M
        case VT_TS_SYSTICK:
            ts = vt_systick();
            break;
#endif
        default:
            ts = vt_extend32(vt.user());
            break;
    }
    vt.last_lo = (uint32_t)ts;
    vt.last_hi = (uint32_t)(ts >> 32);
    return ts;
}

/* A slot's type counts as an event (what flight mode counts when it is
 * overwritten): not empty, not a second slot, not the recorder's own. */
static inline uint32_t vt_is_event(uint32_t word0) {
    const uint32_t type = word0 >> VT_TYPE_SHIFT;
    return (type - VT_EV_SWITCH) <= (VT_EV_MARK_TEXT - VT_EV_SWITCH) || type >= VT_EV_MARK;
}

/* Writes one event of one slot (two: arg is its VT_EV_ARG slot's payload). */
static inline __attribute__((always_inline)) void vt_emit(uint32_t type, uint32_t payload,
                                                          uint32_t arg, int two) {
    volatile velto_trace_control_t* const c = &velto_trace_control;
    const uint32_t key = vt_lock();
    if (!(c->flags & VT_FLAG_ENABLED)) {
        vt_unlock(key);
        return;
    }
    const uint64_t ts = vt_now();
    const uint32_t low = (uint32_t)ts & VT_LOW_MASK;
    const uint32_t high = (uint32_t)(ts >> 24);
    const uint32_t prev_high = c->time_high;
    const int new_high = high != prev_high;
    uint32_t need = (two ? 2u : 1u) + (new_high ? 2u : 0u);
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
            vt_unlock(key);
            return;
        }
    } else {
        /* The slots about to be overwritten: count the events they begin. */
        uint32_t lost = 0;
        for (uint32_t i = 0; i < need; i++) {
            lost += vt_is_event(ring[2u * ((w + i) & mask)]);
        }
        if (lost) {
            c->dropped = c->dropped + lost;
        }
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
    s[0] = (type << VT_TYPE_SHIFT) | low;
    s[1] = payload;
    if (two) {
        s = ring + 2u * (w++ & mask);
        s[0] = (VT_EV_ARG << VT_TYPE_SHIFT) | low;
        s[1] = arg;
    }
    VT_BARRIER();
    c->time_high = high;
    c->write_index = w;
    vt_unlock(key);
}

__attribute__((noinline)) static void vt_put1(uint32_t type, uint32_t payload) {
    vt_emit(type, payload, 0, 0);
}

__attribute__((noinline)) static void vt_put2(uint32_t type, uint32_t payload, uint32_t arg) {
    vt_emit(type, payload, arg, 1);
}

void VeltoTrace_TaskSwitchedIn(const void* task) {
    vt_put1(VT_EV_SWITCH, (uint32_t)(uintptr_t)task);
}

void VeltoTrace_IsrEnter(uint32_t number) {
    vt_put1(VT_EV_ISR_ENTER, number);
}

void VeltoTrace_IsrExit(uint32_t number) {
    vt_put1(VT_EV_ISR_EXIT, number);
}

void VeltoTrace_TaskReady(const void* task) {
    vt_put1(VT_EV_READY, (uint32_t)(uintptr_t)task);
}

void VeltoTrace_TaskCreate(const void* task, const char* name) {
    vt_put2(VT_EV_CREATE, (uint32_t)(uintptr_t)task, (uint32_t)(uintptr_t)name);
}

void VeltoTrace_TaskDelete(const void* task) {
    vt_put1(VT_EV_DELETE, (uint32_t)(uintptr_t)task);
}

void VeltoTrace_TaskRename(const void* task, const char* name) {
    vt_put2(VT_EV_RENAME, (uint32_t)(uintptr_t)task, (uint32_t)(uintptr_t)name);
}

int VeltoTrace_Mark(uint32_t id, uint32_t value) {
    if (id > VT_MARK_ID_MAX || vt_unprivileged()) {
        return -1;
    }
    vt_put1(VT_EV_MARK | id, value);
    return 0;
}

int VeltoTrace_MarkText(const char* text) {
    if (vt_unprivileged()) {
        return -1;
    }
    vt_put1(VT_EV_MARK_TEXT, (uint32_t)(uintptr_t)text);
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
    vt.source = (uint32_t)source;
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
    vt_unlock(key);
    return VT_OK;
}
