/* SPDX-License-Identifier: Apache-2.0 */
/* Stream writer (velto_capture_stream.h). */
#include "velto_capture_stream.h"

#include "velto_capture_internal.h"

/* Cuts a core into numbered chunks, each with a header and a CRC-32, and hands them to the
   stream's send function. vc_streamBegin works out the count, vc_streamWrite sends each chunk as
   it fills and vc_streamEnd sends a shorter last one, so they must run in that order. The resend
   path cuts a stored core by the same payload rule, so chunk indexes agree as long as the payload
   setting stays the same. */
static uint32_t vc_payload(const VeltoCapture_Stream* s) {
    return s->payload == 0 || s->payload > VELTO_CAPTURE_CHUNK_MAX ? VELTO_CAPTURE_CHUNK_MAX
                                                                   : s->payload;
}

static void vc_put32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

/* Sends the chunk buffer's fill payload bytes as chunk index. */
static int vc_sendChunk(VeltoCapture_Stream* s, uint32_t index, uint32_t length) {
    uint8_t* h = s->chunk;
    vc_put32(h + 0, VELTO_CAPTURE_CHUNK_MAGIC);
    h[4] = 1;
    h[5] = (uint8_t)VELTO_CAPTURE_CHUNK_HEADER;
    /* Low byte first: a length of 300 (0x012C) is stored as 0x2C, 0x01. */
    h[6] = (uint8_t)length;
    h[7] = (uint8_t)(length >> 8);
    vc_put32(h + 8, s->coreId);
    vc_put32(h + 12, index);
    vc_put32(h + 16, s->count);
    vc_put32(h + 20, s->size);
    /* The CRC runs over the header up to its own field, then skips that field and goes on over the
       payload, which must already be in place. */
    uint32_t crc = VeltoCapture_Crc32(0, h, 24);
    crc = VeltoCapture_Crc32(crc, h + VELTO_CAPTURE_CHUNK_HEADER, length);
    vc_put32(h + 24, crc);
    return s->send(s->context, h, VELTO_CAPTURE_CHUNK_HEADER + length);
}

static int vc_streamBegin(void* context, uint32_t size, uint32_t coreId) {
    VeltoCapture_Stream* s = (VeltoCapture_Stream*)context;
    if (!s->send) {
        return -1;
    }
    const uint32_t payload = vc_payload(s);
    s->coreId = coreId;
    s->size = size;
    /* Rounds up: 1000 bytes at a payload of 256 give 4 chunks. An empty core gives 0, and
       vc_streamEnd then sends nothing. */
    s->count = vc_divide(size + payload - 1u, payload, 0);
    s->index = 0;
    s->fill = 0;
    return 0;
}

static int vc_streamWrite(void* context, const void* data, uint32_t size) {
    VeltoCapture_Stream* s = (VeltoCapture_Stream*)context;
    const uint8_t* p = (const uint8_t*)data;
    const uint32_t payload = vc_payload(s);
    while (size--) {
        s->chunk[VELTO_CAPTURE_CHUNK_HEADER + s->fill++] = *p++;
        /* Sending as soon as the chunk is full keeps fill below payload between calls. The index
           moves on and the bytes are dropped even when the send fails. */
        if (s->fill == payload) {
            const int status = vc_sendChunk(s, s->index++, s->fill);
            s->fill = 0;
            if (status != 0) {
                return status;
            }
        }
    }
    return 0;
}

static int vc_streamEnd(void* context) {
    VeltoCapture_Stream* s = (VeltoCapture_Stream*)context;
    /* Nothing is left when the core's size is a multiple of the payload. */
    if (s->fill == 0) {
        return 0;
    }
    const int status = vc_sendChunk(s, s->index++, s->fill);
    s->fill = 0;
    return status;
}

void VeltoCapture_StreamWriter(VeltoCapture_Stream* stream, VeltoCapture_Writer* writer) {
    writer->begin = vc_streamBegin;
    writer->write = vc_streamWrite;
    writer->end = vc_streamEnd;
    writer->context = stream;
    writer->capacity = 0;
}

uint32_t VeltoCapture_StreamCount(const VeltoCapture_Stream* stream,
                                  const VeltoCapture_Store* store) {
    VeltoCapture_StoredCore core;
    if (!VeltoCapture_StoreQuery(store, &core)) {
        return 0;
    }
    const uint32_t payload = vc_payload(stream);
    return vc_divide(core.length + payload - 1u, payload, 0);
}

int VeltoCapture_StreamResend(VeltoCapture_Stream* s, const VeltoCapture_Store* store,
                              uint32_t index) {
    VeltoCapture_StoredCore core;
    /* The query reads the whole stored core for its CRC, so every resend costs a full pass. */
    if (!s->send || !VeltoCapture_StoreQuery(store, &core)) {
        return -1;
    }
    const uint32_t payload = vc_payload(s);
    const uint32_t count = vc_divide(core.length + payload - 1u, payload, 0);
    if (index >= count) {
        return -1;
    }
    /* The index check keeps this product below core.length. For 1000 bytes at 256, index 3 starts
       at 768 and has 232 bytes. */
    const uint32_t at = index * payload;
    const uint32_t length = core.length - at < payload ? core.length - at : payload;
    /* This overwrites the chunk buffer, and the lines below the stream's id, size and count, so do
       not call it between vc_streamBegin and vc_streamEnd on the same stream. */
    if (VeltoCapture_StoreRead(store, at, s->chunk + VELTO_CAPTURE_CHUNK_HEADER, length) != 0) {
        return -1;
    }
    s->coreId = core.coreId;
    s->size = core.length;
    s->count = count;
    return vc_sendChunk(s, index, length);
}
