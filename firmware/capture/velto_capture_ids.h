/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Ids of the VELTO note's pairs that the capture writes (docs/core-format.md).
 * TEMPORARY: these move into the shared velto_note_ids.h.
 */
#ifndef VELTO_CAPTURE_IDS_H
#define VELTO_CAPTURE_IDS_H

#if __has_include("velto_note_ids.h")
#include "velto_note_ids.h"
#else
#define VELTO_NOTE_ID_MSP 1
#define VELTO_NOTE_ID_PSP 2
#define VELTO_NOTE_ID_CONTROL 3
#define VELTO_NOTE_ID_EXC_RETURN 4
#define VELTO_NOTE_ID_EXCEPTION 5
#define VELTO_NOTE_ID_CFSR 6
#define VELTO_NOTE_ID_HFSR 7
#define VELTO_NOTE_ID_MMFAR 8
#define VELTO_NOTE_ID_BFAR 9
#define VELTO_NOTE_ID_AFSR 10
#define VELTO_NOTE_ID_SFSR 11
#define VELTO_NOTE_ID_SFAR 12
#define VELTO_NOTE_ID_DFSR 13
#define VELTO_NOTE_ID_DFAR 14
#define VELTO_NOTE_ID_IFSR 15
#define VELTO_NOTE_ID_IFAR 16
#define VELTO_NOTE_ID_SPSR 17
#define VELTO_NOTE_ID_PSPLIM 18
#define VELTO_NOTE_ID_MSPLIM 19
#define VELTO_NOTE_ID_ARCH 20
#define VELTO_NOTE_ID_FLAGS 21
#define VELTO_NOTE_ID_ASSERT_MESSAGE 22
#define VELTO_NOTE_ID_ASSERT_LINE 23
#define VELTO_NOTE_ID_ASSERT_FILE 24
#define VELTO_NOTE_ID_HASH_START 25
#define VELTO_NOTE_ID_HASH_END 26
#define VELTO_NOTE_FLAG_FPU 0x01
#define VELTO_NOTE_FLAG_EXTENDED_FRAME 0x02
#define VELTO_NOTE_FLAG_SECURITY 0x04
#define VELTO_NOTE_FLAG_FROM_SECURE 0x08
#define VELTO_NOTE_FLAG_BUILD_ID_HASH 0x10
#define VELTO_NOTE_FLAG_NO_FRAME 0x20
#endif

/* The exception frame as the CPU stacked it (Cortex-M): its address, its
 * size in words (8, or 26 with the FPU state), then word i under id
 * VELTO_NOTE_ID_FRAME_WORD + i. Kept whatever memory is saved. */
#define VELTO_NOTE_ID_FRAME_AT 27
#define VELTO_NOTE_ID_FRAME_WORDS 28
#define VELTO_NOTE_ID_FRAME_WORD 64 /* 64 to 89 */
/* The reset record at the capture: boots, captures (this one included),
 * the reset reason callback's value and the VELTO_CAPTURE_RESET_* flags of
 * this boot, the status of the capture before this one. */
#define VELTO_NOTE_ID_BOOT_COUNT 30
#define VELTO_NOTE_ID_CRASH_COUNT 31
#define VELTO_NOTE_ID_RESET_REASON 32
#define VELTO_NOTE_ID_RESET_FLAGS 33
#define VELTO_NOTE_ID_LAST_STATUS 34
/* The identity callbacks: firmware version, device id (length, then up to
 * four words of its bytes in order), the time (kind, low and high word). */
#define VELTO_NOTE_ID_FIRMWARE_VERSION 35
#define VELTO_NOTE_ID_DEVICE_ID_LENGTH 36
#define VELTO_NOTE_ID_DEVICE_ID 37 /* 37 to 40 */
#define VELTO_NOTE_ID_TIME_KIND 41
#define VELTO_NOTE_ID_TIME_LOW 42
#define VELTO_NOTE_ID_TIME_HIGH 43
/* Memory the size budget left out: per piece its start and size (at most
 * 8 pieces), then how many pieces there were in all. */
#define VELTO_NOTE_ID_OMITTED_START 44
#define VELTO_NOTE_ID_OMITTED_SIZE 45
#define VELTO_NOTE_ID_OMITTED_COUNT 46

/* Flags added to VELTO_NOTE_ID_FLAGS. */
#define VELTO_NOTE_FLAG_UNPRIVILEGED \
    0x40                             /* an assertion from unprivileged code: no system registers */
#define VELTO_NOTE_FLAG_OMITTED 0x80 /* the size budget left memory out */

#endif
