// SPDX-License-Identifier: Apache-2.0
// Small text helpers shared by the host toolkit: ASCII case folding, and
// the one parsing of numbers and hexadecimal digits.
#ifndef VELTO_HOST_TEXT_H
#define VELTO_HOST_TEXT_H

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace velto {

inline char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline char UpperAscii(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal but for the case of A to Z.
inline bool EqualFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return LowerAscii(x) == LowerAscii(y); });
}

inline std::string ToUpper(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), UpperAscii);
    return out;
}

inline std::string ToLower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), LowerAscii);
    return out;
}

// A count and its noun: "1 dump", "2 dumps" (plural: the noun + "s"
// unless given).
inline std::string Counted(uint64_t count, std::string_view noun, std::string_view plural = {}) {
    std::string out = std::to_string(count) + " ";
    if (count == 1) {
        out += noun;
    } else if (!plural.empty()) {
        out += plural;
    } else {
        out += std::string(noun) + "s";
    }
    return out;
}

// The whole text as an unsigned or signed integer in base; none for an empty
// text, a stray character or a value out of range.
template <typename T>
std::optional<T> ParseInteger(std::string_view text, int base = 10) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A number (32 bits unless asked for more) in decimal, or in hexadecimal
// after 0x.
template <typename T = uint32_t>
std::optional<T> ParseNumber(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        return ParseInteger<T>(text.substr(2), 16);
    }
    return ParseInteger<T>(text);
}

// The value of a hexadecimal digit (either case); -1 for another character.
constexpr int HexDigitValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Bytes from pairs of hexadecimal digits; none for an odd count of digits
// or another character.
inline std::optional<std::vector<uint8_t>> FromHex(std::string_view hex) {
    if (hex.size() % 2 != 0) {
        return std::nullopt;
    }
    std::vector<uint8_t> out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = HexDigitValue(hex[2 * i]);
        const int lo = HexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            return std::nullopt;
        }
        out[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return out;
}

}  // namespace velto

#endif
