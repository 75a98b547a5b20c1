// SPDX-License-Identifier: Apache-2.0
#include "host/text_escape.h"

#include <cstdint>

namespace velto {
namespace {

// The length of the well-formed UTF-8 sequence at text[at], 0 when the byte
// there does not start one.
size_t SequenceAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) -> unsigned {
        // Past the end this gives 0x100, which lies above every range tested below, so a sequence
        // cut off by the end of the text fails like one with a wrong byte.
        return at + i < text.size() ? static_cast<uint8_t>(text[at + i]) : 0x100;
    };
    const auto in = [](unsigned b, unsigned low, unsigned high) { return b >= low && b <= high; };
    const unsigned b0 = byte(0);
    if (b0 < 0x80) {
        return 1;
    }
    // The range of the second byte depends on the first (no overlong forms,
    // no surrogates, nothing past U+10FFFF); later bytes are 80-BF.
    unsigned low = 0x80;
    unsigned high = 0xBF;
    size_t length = 0;
    // C0 and C1 could only start overlong forms and 80-BF only continue a sequence, so they fall
    // through to the 0 at the end, as F5-FF do.
    if (in(b0, 0xC2, 0xDF)) {
        length = 2;
    } else if (in(b0, 0xE0, 0xEF)) {
        length = 3;
        low = b0 == 0xE0 ? 0xA0 : 0x80;
        // ED A0 80 would be the surrogate U+D800: after ED the second byte may go up to 9F only,
        // so A0 is refused.
        high = b0 == 0xED ? 0x9F : 0xBF;
    } else if (in(b0, 0xF0, 0xF4)) {
        length = 4;
        low = b0 == 0xF0 ? 0x90 : 0x80;
        high = b0 == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (!in(byte(1), low, high)) {
        return 0;
    }
    for (size_t i = 2; i < length; ++i) {
        if (!in(byte(i), 0x80, 0xBF)) {
            return 0;
        }
    }
    return length;
}

// The high digit comes first: 0x1B gives "1b".
void AppendHex(std::string& out, uint8_t b) {
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
    for (size_t at = 0; at < text.size();) {
        const size_t n = SequenceAt(text, at);
        if (n == 0) {
            return false;
        }
        at += n;
    }
    return true;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
        const size_t n = SequenceAt(text, at);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is passed over, so that a good sequence right after a bad byte is
            // still found. E2 82 41 gives U+FFFD twice, then "A".
            ++at;
        } else {
            out.append(text.substr(at, n));
            at += n;
        }
    }
    return out;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
    std::string out;
    out.reserve(2 * bytes.size());
    for (uint8_t b : bytes) {
        AppendHex(out, b);
    }
    return out;
}

std::string HexBytes(std::string_view text) {
    return HexBytes(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string TerminalSafe(std::string_view text, bool keepNewlines) {
    std::string out;
    out.reserve(text.size());
    const auto escape = [&](std::string_view bytes) {
        for (char c : bytes) {
            out += "\\x";
            AppendHex(out, static_cast<uint8_t>(c));
        }
    };
    for (size_t at = 0; at < text.size();) {
        const size_t n = SequenceAt(text, at);
        // A bad byte is taken as a piece of one byte, so bytes is never empty and the loop always
        // moves on.
        const std::string_view bytes = text.substr(at, n == 0 ? 1 : n);
        const auto b0 = static_cast<uint8_t>(bytes[0]);
        // This has to come before the test for control bytes, which would escape the line feed as
        // well.
        if (n == 1 && b0 == '\n' && keepNewlines) {
            out += '\n';
        } else if (n == 1 && b0 == '\\') {
            // Doubling keeps the result reversible: the byte 1B becomes \x1b, while the four
            // characters \x1b in the text become \\x1b.
            out += "\\\\";
        } else if (n == 0 || (n == 1 && (b0 < 0x20 || b0 == 0x7F)) ||
                   (n == 2 && b0 == 0xC2 && static_cast<uint8_t>(bytes[1]) < 0xA0)) {
            escape(bytes);  // C1 controls are U+0080-U+009F: C2 80 to C2 9F
        } else {
            out.append(bytes);
        }
        at += bytes.size();
    }
    return out;
}

std::string MarkupEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is enough, as the bytes of a longer UTF-8 sequence are all 0x80 or above
    // and match no case. Entities go only to out, so their own & is not escaped again.
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace velto
