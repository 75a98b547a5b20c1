// SPDX-License-Identifier: Apache-2.0
// The GDB remote serial protocol on the wire: packet framing ($payload#cs),
// checksums, binary escapes, run-length decoding, acknowledgements and the
// interrupt byte, plus the hexadecimal helpers the packets are built from.
// Shared by the client and by servers/proxies that speak the protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/text.h"
#include "host/text_escape.h"

namespace velto::gdb {

inline constexpr char kAck = '+';
inline constexpr char kNak = '-';
inline constexpr char kInterruptByte = '\x03';

// Modulo-256 sum of the bytes, as carried after '#'.
uint8_t Checksum(std::string_view bytes);

// Frames a payload as "$...#cs". Bytes that cannot appear raw in a packet
// ('$', '#', '}' and '*') are escaped as '}' followed by the byte XOR 0x20,
// so any binary payload survives.
std::string EncodePacket(std::string_view payload);
// The same framing with '%' for asynchronous notifications.
std::string EncodeNotification(std::string_view payload);

// Escapes binary data for the data part of X packets and qXfer replies.
std::string EscapeBinary(std::span<const uint8_t> data);

// Hexadecimal helpers (bytes to hex digits: HexBytes, text_escape.h).
std::string HexU32(uint32_t value);  // no leading zeros, lowercase
// Two digits per byte; nullopt on an odd length or a non-hex digit.
using velto::FromHex;  // host/text.h
// One unsigned number of 1 to 16 digits; nullopt otherwise.
std::optional<uint64_t> ParseHexU64(std::string_view hex);
std::optional<uint32_t> ParseHexU32(std::string_view hex);
// "ADDR,LENGTH" in hex (the arguments of m and of a qXfer read's range).
std::optional<std::pair<uint32_t, uint32_t>> ParseAddressLength(std::string_view args);
// Little-endian hex of 32-bit words, as register replies carry them; 'x'
// digits for all of them when any is unknown.
std::string WordsHex(std::span<const std::optional<uint32_t>> words);
// The reply to a qXfer read of [offset, offset + length) of a document:
// "m" + part while more follows, "l" + part for the last one.
std::string XferPart(std::string_view document, uint32_t offset, uint32_t length);

// If the reply is an error reply "E NN" (two hex digits, or "E." + text as
// some stubs send), returns NN (or 0 for the text form).
std::optional<int> ErrorReplyCode(std::string_view reply);

// True for console output: 'O' followed by hex-encoded text.
bool IsConsoleOutput(std::string_view reply);

// One thing a peer sent.
struct WireEvent {
    enum class Kind {
        kAck,           // '+'
        kNak,           // '-'
        kInterrupt,     // 0x03
        kPacket,        // a complete packet with a good checksum
        kNotification,  // a complete '%' notification with a good checksum
        kBadChecksum,   // a complete packet whose checksum does not match
        kMalformed,     // a packet that cannot be decoded (bad RLE, too long, bad checksum digits)
    };
    Kind kind;
    // Decoded payload (escapes undone, runs expanded) for kPacket and
    // kNotification; for the other packet kinds a short description.
    std::string payload;
};

// Streaming decoder: feed it byte chunks of any size as they arrive; it
// yields events in order. Bytes outside packets other than '+', '-' and 0x03
// are skipped; a '$' inside a packet starts over with a new packet (the
// protocol's resynchronisation). Payloads longer than maxPayload once
// escapes are undone and runs expanded are reported as kMalformed instead of
// growing without bound; on the wire a packet may take up to twice that
// (every byte escaped) before it is cut off.
class StreamDecoder {
  public:
    explicit StreamDecoder(std::size_t maxPayload = 1u << 20)
        : maxPayload_(maxPayload),
          maxWire_(maxPayload > SIZE_MAX / 2 ? SIZE_MAX : 2 * maxPayload) {}

    void Feed(std::span<const uint8_t> bytes);
    void Feed(std::string_view bytes);
    std::optional<WireEvent> Next();
    bool HasEvent() const { return !events_.empty(); }
    // True while half a packet has been seen.
    bool InPacket() const { return state_ != State::kIdle; }
    // Bytes fed that belong to packets ('$' to checksum, broken ones too),
    // not to notifications nor to the noise between packets.
    uint64_t packetBytes() const { return packetBytes_; }
    // The number of the packet ('$', not a notification) whose bytes are
    // coming in, counted from the first; nullopt between packets and once
    // the packet has passed the size limit.
    std::optional<uint64_t> PacketArriving() const {
        if (state_ == State::kIdle || notification_ || overflow_)
            return std::nullopt;
        return packetsBegun_;
    }
    void Reset();

  private:
    enum class State { kIdle, kBody, kCheck1, kCheck2 };
    void Finish();

    std::size_t maxPayload_;
    std::size_t maxWire_;
    State state_ = State::kIdle;
    bool notification_ = false;
    bool overflow_ = false;
    std::string raw_;
    char check_[2] = {0, 0};
    std::deque<WireEvent> events_;
    uint64_t packetBytes_ = 0;
    uint64_t packetsBegun_ = 0;
};

// Undoes escapes and expands run-length encoding of a packet body as it was
// on the wire (between '$' and '#'). nullopt when the body is not valid.
std::optional<std::string> DecodeBody(std::string_view raw);

}  // namespace velto::gdb
