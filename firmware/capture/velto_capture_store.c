/* SPDX-License-Identifier: Apache-2.0 */
/* Stored-core writer (velto_capture_store.h). */
#include "velto_capture_store.h"

#include "velto_capture_internal.h"

/* Puts a core into the store region and reads it back out. The writer goes vc_storeBegin,
   vc_storeWrite, vc_storeEnd, in that order: they share at, crc, length and fill in the store
   struct, and bytes gather in pending until whole program units can be programmed. The query and
   read functions use none of that state; they start from the header that vc_storeHeader accepts,
   so they also work after a reset. */
#define VC_STORE_VERSION 1u

static int vc_storeRead(const VeltoCapture_Store* s, uint32_t offset, void* data, uint32_t size) {
    /* Comparing with the space left avoids a sum that could wrap: in a region of 4096 bytes,
       offset 4000 admits a size of at most 96. */
    if (offset > s->size || size > s->size - offset) {
        return -1;
    }
    if (s->read) {
        return s->read(s->context, offset, data, size);
    }
    const uint8_t* from = (const uint8_t*)(s->address + offset);
    uint8_t* to = (uint8_t*)data;
    for (uint32_t i = 0; i < size; i++) {
        to[i] = from[i];
    }
    return 0;
}

static uint32_t vc_get32(const uint8_t* p) {
    /* The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
       a signed int. */
    return p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static void vc_set32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* The header's fields when it is sound (magic, version, size, its CRC, a
 * length that fits the region); the core's CRC is not checked here. */
static int vc_storeHeader(const VeltoCapture_Store* s, uint32_t* field) {
    uint8_t h[VELTO_CAPTURE_STORE_HEADER];
    if (s->size < VELTO_CAPTURE_STORE_HEADER || vc_storeRead(s, 0, h, sizeof h) != 0) {
        return 0;
    }
    for (uint32_t i = 0; i < 8; i++) {
        field[i] = vc_get32(h + 4 * i);
    }
    /* The size test above keeps the subtraction from wrapping. Callers take field[3] as a length
       that stays inside the region. */
    return field[0] == VELTO_CAPTURE_STORE_MAGIC && field[1] == VC_STORE_VERSION &&
           field[2] == VELTO_CAPTURE_STORE_HEADER &&
           field[3] <= s->size - VELTO_CAPTURE_STORE_HEADER &&
           field[7] == VeltoCapture_Crc32(0, h, 28);
}

int VeltoCapture_StoreQuery(const VeltoCapture_Store* s, VeltoCapture_StoredCore* info) {
    uint32_t f[8];
    if (!vc_storeHeader(s, f)) {
        return 0;
    }
    uint32_t crc = 0;
    uint8_t buffer[64];
    /* A core of 150 bytes is read as 64, 64 and 22. An empty core skips the loop and matches the
       CRC of 0 that vc_storeEnd records when nothing was flushed. */
    for (uint32_t at = 0; at < f[3]; at += sizeof buffer) {
        const uint32_t n = f[3] - at < sizeof buffer ? f[3] - at : sizeof buffer;
        if (vc_storeRead(s, VELTO_CAPTURE_STORE_HEADER + at, buffer, n) != 0) {
            return 0;
        }
        crc = VeltoCapture_Crc32(crc, buffer, n);
    }
    if (crc != f[4]) {
        return 0;
    }
    if (info) {
        info->length = f[3];
        info->sequence = f[5];
        info->coreId = f[6];
    }
    return 1;
}

int VeltoCapture_StoreRead(const VeltoCapture_Store* s, uint32_t offset, void* data,
                           uint32_t size) {
    uint32_t f[8];
    /* Only the header is checked here, not the core's CRC; a caller that needs that asks
       VeltoCapture_StoreQuery first. */
    if (!vc_storeHeader(s, f) || offset > f[3] || size > f[3] - offset) {
        return -1;
    }
    return vc_storeRead(s, VELTO_CAPTURE_STORE_HEADER + offset, data, size);
}

int VeltoCapture_StoreErase(const VeltoCapture_Store* s) {
    /* An eraseSize of 0 makes the whole region one unit. Otherwise core bytes in later units stay,
       but without a header they no longer count. */
    const uint32_t unit = s->eraseSize ? s->eraseSize : s->size;
    return s->erase(s->context, 0, unit);
}

/* ---- the writer ---- */

static int vc_storeBegin(void* context, uint32_t size, uint32_t coreId) {
    VeltoCapture_Store* s = (VeltoCapture_Store*)context;
    /* These checks come before the erase, so a refused core leaves the stored one in place. */
    if (!s->erase || !s->program || s->programSize == 0 || s->programSize > sizeof s->pending ||
        s->size < VELTO_CAPTURE_STORE_HEADER || size > s->size - VELTO_CAPTURE_STORE_HEADER) {
        return -1;
    }
    uint32_t f[8];
    /* The old header must be read before the erase below destroys it: after sequence 7 comes 8. */
    s->sequence = vc_storeHeader(s, f) ? f[5] + 1u : 1u;
    const uint32_t unit = s->eraseSize ? s->eraseSize : s->size;
    /* With units of 4096, a core of 5000 bytes needs 5032 with its header and erases 8192. */
    uint32_t span = vc_roundUp(VELTO_CAPTURE_STORE_HEADER + size, unit);
    if (span > s->size) {
        span = s->size;
    }
    s->at = VELTO_CAPTURE_STORE_HEADER;
    s->crc = 0;
    s->length = 0;
    s->coreId = coreId;
    s->fill = 0;
    return s->erase(s->context, 0, span);
}

/* Programs the staged bytes (padded to the program size with erased
 * bytes). The core's bytes go through the stage: the memory they come from
 * may hold this very writer's state, which changes as it writes, so the
 * CRC-32 is taken of the copy that is programmed. */
static int vc_storeFlush(VeltoCapture_Store* s) {
    if (s->fill == 0) {
        return 0;
    }
    /* Taken before the padding, so the CRC covers just the bytes that length counts. */
    s->crc = VeltoCapture_Crc32(s->crc, s->pending, s->fill);
    /* With fill 10 and programSize 8, n is 16 and six bytes are padding. Since at moves by n,
       padding in mid-core would displace what follows; only the last flush may be partial. */
    uint32_t n = vc_roundUp(s->fill, s->programSize);
    for (uint32_t i = s->fill; i < n; i++) {
        s->pending[i] = 0xFF; /* erased flash */
    }
    const int status = s->program(s->context, s->at, s->pending, n);
    s->at += n;
    s->fill = 0;
    return status;
}

static int vc_storeWrite(void* context, const void* data, uint32_t size) {
    VeltoCapture_Store* s = (VeltoCapture_Store*)context;
    const uint8_t* p = (const uint8_t*)data;
    if (size > s->size - VELTO_CAPTURE_STORE_HEADER - s->length) {
        return -1;
    }
    s->length += size;
    /* Whole program units, as many as the stage holds. */
    const uint32_t stage =
        vc_divide((uint32_t)sizeof s->pending, s->programSize, 0) * s->programSize;
    /* Flushing at a multiple of programSize means no padding is added here. */
    while (size--) {
        s->pending[s->fill++] = *p++;
        if (s->fill == stage) {
            const int status = vc_storeFlush(s);
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

static int vc_storeEnd(void* context) {
    VeltoCapture_Store* s = (VeltoCapture_Store*)context;
    /* The remainder goes first: it completes the CRC the header records, and a failure returns
       before any header is programmed. */
    int status = vc_storeFlush(s);
    if (status != 0) {
        return status;
    }
    uint8_t h[VELTO_CAPTURE_STORE_HEADER];
    vc_set32(h + 0, VELTO_CAPTURE_STORE_MAGIC);
    vc_set32(h + 4, VC_STORE_VERSION);
    vc_set32(h + 8, VELTO_CAPTURE_STORE_HEADER);
    vc_set32(h + 12, s->length);
    vc_set32(h + 16, s->crc);
    vc_set32(h + 20, s->sequence);
    vc_set32(h + 24, s->coreId);
    vc_set32(h + 28, VeltoCapture_Crc32(0, h, 28));
    status = s->program(s->context, 0, h, sizeof h);
    if (status != 0) {
        return status;
    }
    /* Read back: what reads is what was meant. */
    return VeltoCapture_StoreQuery(s, 0) ? 0 : -2;
}

/* The writer keeps the store pointer, so the struct must outlive it. */
void VeltoCapture_StoreWriter(VeltoCapture_Store* store, VeltoCapture_Writer* writer) {
    writer->begin = vc_storeBegin;
    writer->write = vc_storeWrite;
    writer->end = vc_storeEnd;
    writer->context = store;
    writer->capacity =
        store->size > VELTO_CAPTURE_STORE_HEADER ? store->size - VELTO_CAPTURE_STORE_HEADER : 0;
}
