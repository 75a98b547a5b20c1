/* SPDX-License-Identifier: Apache-2.0 */
/*
 * Stream writer: the crash capture sends its core through any byte
 * transport (a UART, a BLE or USB characteristic) as self-describing
 * chunks, through your send function; chunks that got lost are sent again
 * by index from a stored core (velto_capture_store.h).
 * `velto core assemble CHUNK-FILES... --out CORE` puts them back together
 * and names the missing indexes.
 *
 * A chunk (little endian): magic "VCHK" (0x4B484356), version (u8, 1),
 * header size (u8, 28), payload length (u16), core id (u32), index (u32,
 * from 0), count (u32, chunks of the core), core size (u32), CRC-32 (u32)
 * of the header's first 24 bytes and the payload; then the payload: the
 * core's bytes from index × payload size (every chunk but the last carries
 * the full payload size). Bytes between chunks are skipped by the reader,
 * so chunks may share a line with other output.
 */
#ifndef VELTO_CAPTURE_STREAM_H
#define VELTO_CAPTURE_STREAM_H

#include "velto_capture.h"
#include "velto_capture_store.h"

#define VELTO_CAPTURE_CHUNK_MAGIC 0x4B484356u
#define VELTO_CAPTURE_CHUNK_HEADER 28u
#ifndef VELTO_CAPTURE_CHUNK_MAX
#define VELTO_CAPTURE_CHUNK_MAX 256u /* largest payload (-D to change) */
#endif

typedef struct {
    /* Sends size bytes (one whole chunk); returns 0. */
    int (*send)(void* context, const void* data, uint32_t size);
    void* context;
    /* Payload bytes per chunk, 1 to VELTO_CAPTURE_CHUNK_MAX (0: the maximum);
     * keep it the same for the resends of a core. */
    uint32_t payload;
    /* The writer's own state. */
    uint32_t coreId, size, count, index, fill;
    uint8_t chunk[VELTO_CAPTURE_CHUNK_HEADER + VELTO_CAPTURE_CHUNK_MAX];
} VeltoCapture_Stream;

/* The writer to give VeltoCapture_Config.writer (no capacity limit). */
void VeltoCapture_StreamWriter(VeltoCapture_Stream* stream, VeltoCapture_Writer* writer);

/* The number of chunks of the core stored in store (0 when none). */
uint32_t VeltoCapture_StreamCount(const VeltoCapture_Stream* stream,
                                  const VeltoCapture_Store* store);

/* Sends chunk index of the core stored in store again; returns 0, -1 when
 * no core is stored or index is past its last chunk, or send's status. */
int VeltoCapture_StreamResend(VeltoCapture_Stream* stream, const VeltoCapture_Store* store,
                              uint32_t index);

#endif
