// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/codec.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace velto::gdb {
namespace {

// '$' and '#' delimit a packet, '}' starts an escape and '*' a run, so a body must not carry them
// bare as data.
bool NeedsEscape(uint8_t b) {
    return b == '$' || b == '#' || b == '}' || b == '*';
}

void AppendEscaped(std::string& out, std::string_view payload) {
    for (char c : payload) {
        auto b = static_cast<uint8_t>(c);
        if (NeedsEscape(b)) {
            out.push_back('}');
            // '#' (0x23) becomes '}' and 0x03; the decoder's XOR with the same 0x20 brings it
            // back.
            out.push_back(static_cast<char>(b ^ 0x20));
        } else {
            out.push_back(c);
        }
    }
}

std::string Frame(char start, std::string_view payload) {
    std::string out;
    out.reserve(payload.size() + 4);
    out.push_back(start);
    AppendEscaped(out, payload);
    // The sum covers the escaped bytes without the start character, and is taken before '#' is
    // appended. For "OK" it is 0x4f + 0x4b = 0x9a. Finish likewise sums the raw body, before
    // undoing escapes.
    uint8_t sum = Checksum(std::string_view(out).substr(1));
    out.push_back('#');
    out.push_back(kHexDigits[sum >> 4]);
    out.push_back(kHexDigits[sum & 15]);
    return out;
}

}  // namespace

uint8_t Checksum(std::string_view bytes) {
    unsigned sum = 0;
    for (char c : bytes)
        sum += static_cast<uint8_t>(c);
    return static_cast<uint8_t>(sum);
}

std::string EncodePacket(std::string_view payload) {
    return Frame('$', payload);
}
std::string EncodeNotification(std::string_view payload) {
    return Frame('%', payload);
}

// Adds no start character and no checksum. EncodePacket escapes its payload as well, so data
// passed through both is escaped twice.
std::string EscapeBinary(std::span<const uint8_t> data) {
    std::string out;
    out.reserve(data.size());
    AppendEscaped(out, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    return out;
}

std::string HexU32(uint32_t value) {
    // Eight digits hold any 32-bit value, so the conversion cannot fail. There are no leading
    // zeros, and 0 gives "0".
    char buf[8];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, 16);
    (void)ec;
    return std::string(buf, end);
}

std::optional<uint64_t> ParseHexU64(std::string_view hex) {
    if (hex.size() > 16)
        return std::nullopt;
    return ParseInteger<uint64_t>(hex, 16);
}

std::optional<uint32_t> ParseHexU32(std::string_view hex) {
    return hex.size() > 16 ? std::nullopt : ParseInteger<uint32_t>(hex, 16);
}

std::optional<std::pair<uint32_t, uint32_t>> ParseAddressLength(std::string_view args) {
    const auto comma = args.find(',');
    if (comma == std::string_view::npos)
        return std::nullopt;
    auto address = ParseHexU32(args.substr(0, comma));
    auto length = ParseHexU32(args.substr(comma + 1));
    if (!address || !length)
        return std::nullopt;
    return std::pair{*address, *length};
}

// Words go out low byte first: 0x12345678 becomes 78563412. One missing word turns the whole text
// into 'x', eight per word, the form DecodeRegister reads as unavailable.
std::string WordsHex(std::span<const std::optional<uint32_t>> words) {
    std::vector<uint8_t> bytes;
    for (const auto& word : words) {
        if (!word)
            return std::string(8 * words.size(), 'x');
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(*word >> (8 * i)));
    }
    return HexBytes(bytes);
}

// 'm' says more follows, 'l' marks the last part. Of a 10-byte document, offset 4 and length 4
// give 'm' and four bytes; offset 8 gives 'l' and the last two.
std::string XferPart(std::string_view document, uint32_t offset, uint32_t length) {
    if (offset >= document.size())
        return "l";
    const std::string_view part = document.substr(offset, length);
    return (offset + part.size() >= document.size() ? "l" : "m") + std::string(part);
}

// "OK" is not taken for output, because 'K' is not a hex digit; a bare 'O' is too short.
bool IsConsoleOutput(std::string_view reply) {
    return reply.size() > 1 && reply[0] == 'O' && FromHex(reply.substr(1)).has_value();
}

// Exactly two hex digits must follow 'E': "E14" gives 0x14, while "E014" is no error. The "E."
// form carries no two-digit code and gives 0, which is still a value and not nullopt.
std::optional<int> ErrorReplyCode(std::string_view reply) {
    if (reply.size() == 3 && reply[0] == 'E') {
        int hi = HexDigitValue(reply[1]);
        int lo = HexDigitValue(reply[2]);
        if (hi >= 0 && lo >= 0)
            return hi << 4 | lo;
    }
    if (reply.size() >= 2 && reply[0] == 'E' && reply[1] == '.')
        return 0;
    return std::nullopt;
}

namespace {

enum class BodyError { kNone, kInvalid, kTooLong };

// Undoes escapes and expands runs into out, stopping as soon as the decoded
// payload would pass limit (a run multiplies a byte up to 97 times, so the
// bytes on the wire do not bound the payload).
BodyError DecodeBodyInto(std::string_view raw, std::size_t limit, std::string& out) {
    out.clear();
    out.reserve(std::min(raw.size(), limit));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        std::size_t count = 1;
        if (c == '}') {
            if (++i == raw.size())
                return BodyError::kInvalid;
            c = static_cast<char>(static_cast<uint8_t>(raw[i]) ^ 0x20);
        } else if (c == '*') {
            // "X*n": n - 29 more copies of the byte before.
            if (out.empty() || ++i == raw.size())
                return BodyError::kInvalid;
            int n = static_cast<uint8_t>(raw[i]);
            // The smallest n, 30, adds one copy and the largest, 126, adds 97. In "0* " the space
            // is 32, so three more follow and "0000" results. '#' and '$' are refused since they
            // delimit packets.
            if (n < 29 + 1 || n > 126 || n == '#' || n == '$')
                return BodyError::kInvalid;
            // Taken from the decoded output, so a run after an escape repeats the unescaped byte.
            c = out.back();
            count = static_cast<std::size_t>(n - 29);
        }
        // The size of out never passes limit, so this subtraction cannot wrap.
        if (count > limit - out.size())
            return BodyError::kTooLong;
        out.append(count, c);
    }
    return BodyError::kNone;
}

}  // namespace

std::optional<std::string> DecodeBody(std::string_view raw) {
    std::string out;
    if (DecodeBodyInto(raw, std::numeric_limits<std::size_t>::max(), out) != BodyError::kNone)
        return std::nullopt;
    return out;
}

void StreamDecoder::Feed(std::string_view bytes) {
    Feed(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// State is kept between calls, so a packet may arrive in pieces of any size. Events queue up in
// events_ until Next fetches them; outside a packet, bytes without a meaning are dropped.
void StreamDecoder::Feed(std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
        char c = static_cast<char>(b);
        // Counts from '$' to the last checksum digit and leaves notifications out: "$OK#9a" adds
        // 6. The test must come before the switch, which changes state_.
        if ((state_ != State::kIdle && !notification_) || (state_ == State::kIdle && c == '$'))
            ++packetBytes_;
        switch (state_) {
            case State::kIdle:
                if (c == '$' || c == '%') {
                    notification_ = c == '%';
                    ++packetsBegun_;
                    overflow_ = false;
                    raw_.clear();
                    state_ = State::kBody;
                } else if (c == kAck) {
                    events_.push_back({WireEvent::Kind::kAck, {}});
                } else if (c == kNak) {
                    events_.push_back({WireEvent::Kind::kNak, {}});
                } else if (c == kInterruptByte) {
                    events_.push_back({WireEvent::Kind::kInterrupt, {}});
                }
                break;
            case State::kBody:
                if (c == '#') {
                    state_ = State::kCheck1;
                } else if (c == '$') {
                    // A new packet starts before the old one ended: the old one is lost.
                    events_.push_back({WireEvent::Kind::kMalformed, "packet cut off by '$'"});
                    // This '$' already opens the new packet, so the state stays kBody.
                    notification_ = false;
                    ++packetsBegun_;
                    overflow_ = false;
                    raw_.clear();
                } else if (raw_.size() >= maxWire_) {
                    // The excess is dropped, but reading goes on to '#' and the checksum, so the
                    // decoder stays in step with the stream.
                    overflow_ = true;
                } else {
                    raw_.push_back(c);
                }
                break;
            case State::kCheck1:
                check_[0] = c;
                state_ = State::kCheck2;
                break;
            case State::kCheck2:
                check_[1] = c;
                state_ = State::kIdle;
                Finish();
                break;
        }
    }
}

// Adds exactly one event for each packet that reached its checksum. Overflow is tested first,
// because a shortened raw_ could otherwise be reported as a checksum mismatch.
void StreamDecoder::Finish() {
    int hi = HexDigitValue(check_[0]);
    int lo = HexDigitValue(check_[1]);
    if (overflow_) {
        events_.push_back({WireEvent::Kind::kMalformed, "packet longer than the limit"});
    } else if (hi < 0 || lo < 0) {
        events_.push_back({WireEvent::Kind::kMalformed, "checksum is not two hex digits"});
    } else if (Checksum(raw_) != (hi << 4 | lo)) {
        events_.push_back({WireEvent::Kind::kBadChecksum, "checksum mismatch"});
    } else {
        std::string body;
        switch (DecodeBodyInto(raw_, maxPayload_, body)) {
            case BodyError::kNone:
                events_.push_back(
                    {notification_ ? WireEvent::Kind::kNotification : WireEvent::Kind::kPacket,
                     std::move(body)});
                break;
            case BodyError::kInvalid:
                events_.push_back(
                    {WireEvent::Kind::kMalformed, "bad escape or run-length encoding"});
                break;
            case BodyError::kTooLong:
                events_.push_back({WireEvent::Kind::kMalformed, "packet longer than the limit"});
                break;
        }
    }
    raw_.clear();
}

// Events come out oldest first. An empty result means none is waiting, though part of a packet may
// still be held in raw_.
std::optional<WireEvent> StreamDecoder::Next() {
    if (events_.empty())
        return std::nullopt;
    WireEvent e = std::move(events_.front());
    events_.pop_front();
    return e;
}

// Drops a half-read packet and the events not yet fetched; packetBytes_ and packetsBegun_ keep
// their counts.
void StreamDecoder::Reset() {
    state_ = State::kIdle;
    raw_.clear();
    events_.clear();
    overflow_ = false;
}

}  // namespace velto::gdb
