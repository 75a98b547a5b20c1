// SPDX-License-Identifier: Apache-2.0
// What the in-process hosts of the tests, the benchmarks and the fuzz
// harnesses share about a target's memory image: the typed little-endian
// writes that lay a kernel out in it, and the one expression form the
// plug-in asks for a byte of memory with. No test framework, so that the
// benchmark and fuzz hosts include it too.
#ifndef VELTO_TESTS_SUPPORT_TARGET_IMAGE_H
#define VELTO_TESTS_SUPPORT_TARGET_IMAGE_H

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace fake {

// "*((char*)0xADDR)" with one to eight hexadecimal digits and nothing after:
// the address; none for any other expression.
inline std::optional<uint32_t> ParseCharExpression(std::string_view expression) {
    static constexpr std::string_view kPrefix = "*((char*)0x";
    if (!expression.starts_with(kPrefix)) {
        return std::nullopt;
    }
    uint32_t value = 0;
    size_t digits = 0;
    size_t i = kPrefix.size();
    for (; i < expression.size(); ++i, ++digits) {
        const char c = expression[i];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else {
            break;
        }
        value = value << 4 | digit;
    }
    if (digits == 0 || digits > 8 || expression.substr(i) != ")") {
        return std::nullopt;
    }
    return value;
}

// Typed writes into an image, little-endian as the target is, over the one
// write of a byte range that Image provides:
//   void WriteBytes(uint32_t address, std::span<const uint8_t> bytes);
template <class Image>
class ImageWrites {
  public:
    void WriteU32(uint32_t address, uint32_t value) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16),
                                  static_cast<uint8_t>(value >> 24)};
        Self().WriteBytes(address, bytes);
    }
    void WriteU16(uint32_t address, uint16_t value) {
        const uint8_t bytes[2] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)};
        Self().WriteBytes(address, bytes);
    }
    void WriteU8(uint32_t address, uint8_t value) {
        Self().WriteBytes(address, std::span<const uint8_t>(&value, 1));
    }
    // The text and its terminating zero.
    void WriteString(uint32_t address, std::string_view text) {
        Self().WriteBytes(address,
                          std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
        WriteU8(address + static_cast<uint32_t>(text.size()), 0);
    }

  private:
    Image& Self() { return static_cast<Image&>(*this); }
};

}  // namespace fake

#endif
