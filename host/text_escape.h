// SPDX-License-Identifier: Apache-2.0
// Target bytes shown as text. A task name or any other text read from the
// target is a run of bytes, not text in any encoding: these helpers make it
// safe for a terminal and for JSON without losing a byte.
#ifndef VELTO_HOST_TEXT_ESCAPE_H
#define VELTO_HOST_TEXT_ESCAPE_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velto {

// True when text is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUtf8(std::string_view text);

// text with each byte that is not part of a well-formed UTF-8 sequence
// replaced by U+FFFD; well-formed text comes back unchanged.
std::string ReplaceInvalidUtf8(std::string_view text);

// Lowercase hexadecimal digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// The bytes as lowercase hexadecimal, two digits each.
std::string HexBytes(std::span<const uint8_t> bytes);
std::string HexBytes(std::string_view text);

// text made safe to print on a terminal: control bytes (C0, DEL), C1
// controls (U+0080-U+009F), bytes outside well-formed UTF-8 and the
// backslash become \xHH (the backslash \\), one escape per byte, so that no
// byte can start a terminal sequence or break a line and the bytes can be
// told back from the result. With keepNewlines a line feed stays as it is
// (for text that is meant to be several lines).
std::string TerminalSafe(std::string_view text, bool keepNewlines = false);

// text for HTML and XML character data and attribute values: the five
// characters markup gives meaning to (& < > " ') as entities; every other
// byte as it is.
std::string MarkupEscape(std::string_view text);

}  // namespace velto

#endif
