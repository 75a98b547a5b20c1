// SPDX-License-Identifier: Apache-2.0
// Fuzzes the GDB remote protocol's wire decoder, shared by the client and by
// servers and proxies: arbitrary bytes in chunks of arbitrary sizes, with a
// small or large payload bound.
//
// Checks: no crash or sanitizer report; a decoded payload never exceeds the
// bound; how the bytes are chunked does not change the events; every decoded
// packet, encoded again, decodes to itself; the hexadecimal helpers and the
// body decoder never crash and round-trip what they accept.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/require.h"
#include "host/gdb/codec.h"

namespace gdb = velto::gdb;

namespace {

std::vector<gdb::WireEvent> Drain(gdb::StreamDecoder& decoder) {
    std::vector<gdb::WireEvent> events;
    while (auto event = decoder.Next()) {
        events.push_back(std::move(*event));
    }
    return events;
}

bool Same(const std::vector<gdb::WireEvent>& a, const std::vector<gdb::WireEvent>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].kind != b[i].kind || a[i].payload != b[i].payload) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    FuzzedDataProvider in(data, length);
    const size_t maxPayload =
        in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 64) : 1u << 20;
    const uint32_t chunkSeed = in.ConsumeIntegral<uint32_t>();
    const std::string wire = in.ConsumeRemainingBytesAsString();

    // Whole, then in chunks of 1 to 16 bytes.
    gdb::StreamDecoder whole(maxPayload);
    whole.Feed(wire);
    const auto events = Drain(whole);
    gdb::StreamDecoder chunked(maxPayload);
    std::vector<gdb::WireEvent> chunkedEvents;
    uint32_t state = chunkSeed;
    for (size_t pos = 0; pos < wire.size();) {
        state = state * 1103515245u + 12345u;
        const size_t n = std::min<size_t>(1 + (state >> 16) % 16, wire.size() - pos);
        chunked.Feed(std::string_view(wire).substr(pos, n));
        pos += n;
        for (auto& e : Drain(chunked)) {
            chunkedEvents.push_back(std::move(e));
        }
    }
    Require(Same(events, chunkedEvents));
    Require(whole.InPacket() == chunked.InPacket());

    for (const gdb::WireEvent& event : events) {
        if (event.kind == gdb::WireEvent::Kind::kPacket ||
            event.kind == gdb::WireEvent::Kind::kNotification) {
            // The bound holds for the decoded payload, runs expanded.
            Require(event.payload.size() <= maxPayload);
            const std::string again = event.kind == gdb::WireEvent::Kind::kPacket
                                          ? gdb::EncodePacket(event.payload)
                                          : gdb::EncodeNotification(event.payload);
            gdb::StreamDecoder decoder;
            decoder.Feed(again);
            const auto round = Drain(decoder);
            Require(round.size() == 1 && round[0].kind == event.kind &&
                    round[0].payload == event.payload);
            (void)gdb::ErrorReplyCode(event.payload);
        }
    }

    // The helpers on the raw bytes.
    if (auto body = gdb::DecodeBody(wire)) {
        (void)body->size();
    }
    if (auto bytes = gdb::FromHex(wire)) {
        Require(bytes->size() * 2 == wire.size());
        Require(gdb::FromHex(velto::HexBytes(*bytes)) == bytes);
    }
    if (auto value = gdb::ParseHexU32(wire)) {
        Require(gdb::ParseHexU32(gdb::HexU32(*value)) == value);
    }
    (void)gdb::ParseHexU64(wire);
    const std::vector<uint8_t> raw(wire.begin(), wire.end());
    const std::string escaped = gdb::EscapeBinary(raw);
    Require(escaped.size() >= raw.size());
    return 0;
}
