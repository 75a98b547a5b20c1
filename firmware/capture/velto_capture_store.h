/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Stored-core writer: the crash capture writes its core into a flash (or
 * RAM) region kept across reset, through the program and erase functions
 * of your board; after the reset the application asks whether a core is
 * stored, reads it out (to a UART, BLE, USB, a file system) and erases it.
 *
 * The region: a header of VELTO_CAPTURE_STORE_HEADER bytes, then the core.
 * The header (little endian): magic "VCST" (0x54534356), format version
 * (1), header size (32), core length, CRC-32 of the core, sequence number
 * (one more than the core stored before, 1 for the first), core id (as in
 * the stream writer's chunks), CRC-32 of the header's first 28 bytes. The
 * header is programmed last: a reset in the middle leaves no valid header.
 */
#ifndef VELTO_CAPTURE_STORE_H
#define VELTO_CAPTURE_STORE_H

#include "velto_capture.h"

#define VELTO_CAPTURE_STORE_HEADER 32u
#define VELTO_CAPTURE_STORE_MAGIC 0x54534356u

typedef struct {
    /* The region: offset 0 to size. size and the erase unit: multiples of
     * eraseSize. */
    uint32_t size;
    uint32_t eraseSize;   /* bytes of an erase unit (sector, page) */
    uint32_t programSize; /* bytes programmed at once: 1, 2, 4, 8, 16 or 32 */
    /* Erases [offset, offset + size) (whole erase units); returns 0. */
    int (*erase)(void* context, uint32_t offset, uint32_t size);
    /* Programs size bytes at offset (a multiple of programSize, size too);
     * returns 0. */
    int (*program)(void* context, uint32_t offset, const void* data, uint32_t size);
    /* Reads size bytes at offset; returns 0. May be 0 when the region is
     * memory-mapped at address. */
    int (*read)(void* context, uint32_t offset, void* data, uint32_t size);
    uint32_t address;
    void* context;
    /* The writer's own state (zero it once, or define the struct static). */
    uint32_t at, crc, length, coreId, sequence, fill;
    uint8_t pending[32];
} VeltoCapture_Store;

typedef struct {
    uint32_t length;   /* bytes of the core */
    uint32_t sequence; /* 1, 2, ... for each core stored */
    uint32_t coreId;
} VeltoCapture_StoredCore;

/* The writer to give VeltoCapture_Config.writer (capacity: the region less
 * the header; a larger core leaves regions out by priority). */
void VeltoCapture_StoreWriter(VeltoCapture_Store* store, VeltoCapture_Writer* writer);

/* 1 when the region holds a whole core (header and core CRC-32 checked),
 * with its description in *info (may be 0); 0 otherwise. */
int VeltoCapture_StoreQuery(const VeltoCapture_Store* store, VeltoCapture_StoredCore* info);

/* Reads size bytes of the stored core from offset; returns 0, or -1 when
 * no core is stored or the range is outside it. */
int VeltoCapture_StoreRead(const VeltoCapture_Store* store, uint32_t offset, void* data,
                           uint32_t size);

/* Erases the header's erase unit: no core is stored any more. Returns 0. */
int VeltoCapture_StoreErase(const VeltoCapture_Store* store);

#endif
