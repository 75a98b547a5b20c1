/* SPDX-License-Identifier: Apache-2.0 */
/*
 * The VELTO note of a crash capture's core file (docs/core-format.md): its
 * owner and type, the ids of the fault context's pairs and the values of
 * the ids ARCH and FLAGS. The capture module writes them, velto reads them;
 * firmware/tools/corefile.py names the ids for the Python tools (a test
 * checks it against this file). Plain integer constants only, so that C,
 * C++ and assembly include it alike.
 */
#ifndef VELTO_NOTE_IDS_H
#define VELTO_NOTE_IDS_H

/* The note's owner (the name field, "VELTO" and its NUL: 6 bytes). */
#define VELTO_NOTE_OWNER "VELTO"

/* Type of the fault context note: u32 version, u32 count N, N pairs {id, value}. */
#define VELTO_NOTE_TYPE_FAULT 1
/* The fault context's version. */
#define VELTO_NOTE_FAULT_VERSION 1

/* Ids of the fault context's pairs; an absent id is not known, an unknown one is skipped. */
#define VELTO_NOTE_ID_MSP 1             /* MSP before the exception (Cortex-M) */
#define VELTO_NOTE_ID_PSP 2             /* PSP before the exception (Cortex-M) */
#define VELTO_NOTE_ID_CONTROL 3         /* CONTROL (Cortex-M) */
#define VELTO_NOTE_ID_EXC_RETURN 4      /* EXC_RETURN of the fault (Cortex-M) */
#define VELTO_NOTE_ID_EXCEPTION 5       /* IPSR on Cortex-M; on ARM the vector (1, 3, 4) */
#define VELTO_NOTE_ID_CFSR 6            /* Configurable Fault Status (ARMv7-M, ARMv8-M) */
#define VELTO_NOTE_ID_HFSR 7            /* HardFault Status */
#define VELTO_NOTE_ID_MMFAR 8           /* MemManage Fault Address */
#define VELTO_NOTE_ID_BFAR 9            /* BusFault Address */
#define VELTO_NOTE_ID_AFSR 10           /* Auxiliary Fault Status */
#define VELTO_NOTE_ID_SFSR 11           /* Secure Fault Status (ARMv8-M with security) */
#define VELTO_NOTE_ID_SFAR 12           /* Secure Fault Address */
#define VELTO_NOTE_ID_DFSR 13           /* Data Fault Status (ARM, CP15) */
#define VELTO_NOTE_ID_DFAR 14           /* Data Fault Address (ARM) */
#define VELTO_NOTE_ID_IFSR 15           /* Instruction Fault Status (ARM) */
#define VELTO_NOTE_ID_IFAR 16           /* Instruction Fault Address (ARM) */
#define VELTO_NOTE_ID_SPSR 17           /* SPSR of the exception mode (ARM) */
#define VELTO_NOTE_ID_PSPLIM 18         /* PSPLIM (ARMv8-M) */
#define VELTO_NOTE_ID_MSPLIM 19         /* MSPLIM (ARMv8-M) */
#define VELTO_NOTE_ID_ARCH 20           /* the architecture: a VELTO_NOTE_ARCH_ value */
#define VELTO_NOTE_ID_FLAGS 21          /* VELTO_NOTE_FLAG_ bits */
#define VELTO_NOTE_ID_ASSERT_MESSAGE 22 /* a failed assertion: address of its message */
#define VELTO_NOTE_ID_ASSERT_LINE 23    /* a failed assertion: its line */
#define VELTO_NOTE_ID_ASSERT_FILE 24    /* a failed assertion: address of its file name */
#define VELTO_NOTE_ID_HASH_START 25     /* start of the image hashed in place of a build ID */
#define VELTO_NOTE_ID_HASH_END 26       /* end of that image */
/* The exception frame (Cortex-M faults), kept whatever memory is saved: its
 * address, its size in words (8, or 26 with the FPU state), word i under
 * VELTO_NOTE_ID_FRAME_WORD + i (64 to 89). */
#define VELTO_NOTE_ID_FRAME_AT 27
#define VELTO_NOTE_ID_FRAME_WORDS 28
#define VELTO_NOTE_ID_FRAME_WORD 64
/* The reset record at the capture: boots and captures (this one included),
 * the reset-reason callback's value, this boot's VELTO_CAPTURE_RESET_*
 * flags, the status of the capture before this one. */
#define VELTO_NOTE_ID_BOOT_COUNT 30
#define VELTO_NOTE_ID_CRASH_COUNT 31
#define VELTO_NOTE_ID_RESET_REASON 32
#define VELTO_NOTE_ID_RESET_FLAGS 33
#define VELTO_NOTE_ID_LAST_STATUS 34
/* The identity callbacks: the firmware's version, the device id (its
 * length, then up to four words of its bytes in order, ids 37 to 40), the
 * time (VELTO_NOTE_TIME_ kind, low and high word). */
#define VELTO_NOTE_ID_FIRMWARE_VERSION 35
#define VELTO_NOTE_ID_DEVICE_ID_LENGTH 36
#define VELTO_NOTE_ID_DEVICE_ID 37
#define VELTO_NOTE_ID_TIME_KIND 41
#define VELTO_NOTE_ID_TIME_LOW 42
#define VELTO_NOTE_ID_TIME_HIGH 43
/* Memory the size budget left out: per piece its start and size (at most
 * 8 pieces), then how many pieces there were in all. */
#define VELTO_NOTE_ID_OMITTED_START 44
#define VELTO_NOTE_ID_OMITTED_SIZE 45
#define VELTO_NOTE_ID_OMITTED_COUNT 46

/* Values of VELTO_NOTE_ID_ARCH. */
#define VELTO_NOTE_ARCH_V6M 6      /* ARMv6-M */
#define VELTO_NOTE_ARCH_V7M 7      /* ARMv7-M */
#define VELTO_NOTE_ARCH_V8M 8      /* ARMv8-M mainline, ARMv8.1-M */
#define VELTO_NOTE_ARCH_V5 0x105   /* ARMv5 */
#define VELTO_NOTE_ARCH_V7AR 0x107 /* ARMv7-A or ARMv7-R */

/* Bits of VELTO_NOTE_ID_FLAGS. */
#define VELTO_NOTE_FLAG_FPU 0x01            /* an FPU, present and enabled */
#define VELTO_NOTE_FLAG_EXTENDED_FRAME 0x02 /* the exception frame holds FPU registers */
#define VELTO_NOTE_FLAG_SECURITY 0x04       /* the CPU has the security extension */
#define VELTO_NOTE_FLAG_FROM_SECURE 0x08    /* the fault came from the secure state */
#define VELTO_NOTE_FLAG_BUILD_ID_HASH 0x10  /* NT_GNU_BUILD_ID is the image's hash */
#define VELTO_NOTE_FLAG_NO_FRAME 0x20       /* the exception frame could not be read */
#define VELTO_NOTE_FLAG_UNPRIVILEGED 0x40   /* an unprivileged assertion: no system registers */
#define VELTO_NOTE_FLAG_OMITTED 0x80        /* the size budget left memory out (ids 44-46) */

/* Values of VELTO_NOTE_ID_TIME_KIND. */
#define VELTO_NOTE_TIME_UPTIME_MS 1 /* milliseconds since boot */
#define VELTO_NOTE_TIME_UNIX_S 2    /* seconds since 1970-01-01 UTC */

#endif
