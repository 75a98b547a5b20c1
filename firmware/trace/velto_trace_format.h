/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The trace recorder's memory format: the control block the host finds by
 * its symbol, and the 8-byte event slots of the ring. Shared by the
 * recorder (firmware/trace/) and the host's trace reader; plain C, no
 * dependencies, usable from C++ and from assembly (__ASSEMBLER__ hides the
 * struct).
 *
 * Contract
 * - The control block is the global `velto_trace_control` (C type
 *   `velto_trace_control_t`, VT_CONTROL_SIZE bytes, little-endian words).
 * - The ring is `capacity` slots of 8 bytes at address `buffer`; `capacity`
 *   is a power of two. Slot i of the event stream lives at
 *   buffer + 8 * (i & (capacity - 1)).
 * - `write_index` counts slots ever written (wraps at 2^32). The recorder
 *   stores both words of every slot of an event before it publishes the new
 *   `write_index`.
 * - Streaming mode (VT_MODE_STREAMING): the host owns `read_index` (slots it
 *   has consumed). An event that does not fit in
 *   capacity - (write_index - read_index) slots is dropped and counted in
 *   `dropped`; the next event that fits is preceded by a VT_EV_DROPPED slot
 *   whose payload is the number of events dropped since the last one
 *   written, so the host can mark the gap where it happened.
 * - Flight-recorder mode (VT_MODE_FLIGHT): the oldest slots are overwritten;
 *   `dropped` counts the events (not slots) overwritten. `read_index` is
 *   not used by the recorder.
 * - A slot: word0 = type (bits 31..24) | timestamp bits 23..0; word1 =
 *   payload. The full timestamp is (high << 24) | low24, a 56-bit count at
 *   `timestamp_hz`. The recorder writes a two-slot VT_EV_TIME_HIGH event
 *   (payload: the new high part; its VT_EV_ARG slot: the previous high part)
 *   before any event whose high part differs from the last one written, and
 *   `time_high` in the control block is the high part of the last event
 *   written. A reader can therefore decode backwards from the newest slot.
 * - Two-slot events (CREATE, RENAME, TIME_HIGH) are the head slot followed
 *   by one VT_EV_ARG slot; both are written in one critical section. A
 *   reader that meets an ARG slot at the oldest edge of the ring skips it.
 * - Tasks are named by their record's address (the plug-in's task id);
 *   0 means no task (the kernel idles).
 * - Names and texts are addresses of NUL-terminated strings in target memory
 *   (a mark's text is a constant, so the host may read it from the ELF).
 */
#ifndef VELTO_TRACE_FORMAT_H
#define VELTO_TRACE_FORMAT_H

#define VT_MAGIC 0x43525456u /* the bytes "VTRC" in memory */
#define VT_FORMAT_VERSION 1u
#define VT_SLOT_SIZE 8u

#define VT_MODE_STREAMING 0u
#define VT_MODE_FLIGHT 1u

/* Event types (bits 31..24 of a slot's first word). */
#define VT_EV_EMPTY 0x00u      /* never written (the ring starts zeroed) */
#define VT_EV_SWITCH 0x01u     /* payload: task switched in (0: idle) */
#define VT_EV_ISR_ENTER 0x02u  /* payload: exception / interrupt number */
#define VT_EV_ISR_EXIT 0x03u   /* payload: exception / interrupt number */
#define VT_EV_READY 0x04u      /* payload: task made ready */
#define VT_EV_CREATE 0x05u     /* payload: task; ARG slot: its name's address */
#define VT_EV_DELETE 0x06u     /* payload: task */
#define VT_EV_RENAME 0x07u     /* payload: task; ARG slot: the new name's address */
#define VT_EV_MARK_TEXT 0x08u  /* payload: address of a constant text */
#define VT_EV_TIME_HIGH 0x09u  /* payload: new high part; ARG slot: previous high part */
#define VT_EV_DROPPED 0x0Au    /* payload: events dropped just before this point */
#define VT_EV_ARG 0x0Fu        /* second slot of a two-slot event */
#define VT_EV_MARK 0x80u       /* 0x80 | id (0..127): a user mark, payload: its value */
#define VT_MARK_ID_MAX 127u

#define VT_TYPE_SHIFT 24u
#define VT_LOW_MASK 0x00FFFFFFu

/* Where the timestamp comes from (bits 15..8 of `flags`). */
#define VT_TS_DWT 0u      /* the DWT cycle counter */
#define VT_TS_SYSTICK 1u  /* tick count and SysTick's current value */
#define VT_TS_TIMER 2u    /* the board's timer (ARM ports) */
#define VT_TS_USER 3u     /* the user's own timestamp function */
#define VT_FLAG_ENABLED 0x1u
#define VT_FLAG_TS_SHIFT 8u

/* Control block offsets (for assembly and for the host). */
#define VT_OFF_MAGIC 0
#define VT_OFF_VERSION 4
#define VT_OFF_SLOT_SIZE 6
#define VT_OFF_CAPACITY 8
#define VT_OFF_BUFFER 12
#define VT_OFF_WRITE_INDEX 16
#define VT_OFF_READ_INDEX 20
#define VT_OFF_MODE 24
#define VT_OFF_DROPPED 28
#define VT_OFF_TIMESTAMP_HZ 32
#define VT_OFF_TIME_HIGH 36
#define VT_OFF_FLAGS 40
#define VT_CONTROL_SIZE 48

#define VT_CONTROL_SYMBOL "velto_trace_control"

#ifndef __ASSEMBLER__
#include <stdint.h>

typedef struct {
    uint32_t magic;
    uint16_t version;
    uint16_t slot_size;
    uint32_t capacity;
    uint32_t buffer;
    volatile uint32_t write_index;
    volatile uint32_t read_index;
    uint32_t mode;
    volatile uint32_t dropped;
    uint32_t timestamp_hz;
    volatile uint32_t time_high;
    uint32_t flags;
    uint32_t reserved;
} velto_trace_control_t;

#ifdef __cplusplus
static_assert(sizeof(velto_trace_control_t) == VT_CONTROL_SIZE, "control block size");
#else
_Static_assert(sizeof(velto_trace_control_t) == VT_CONTROL_SIZE, "control block size");
#endif
#endif

#endif
