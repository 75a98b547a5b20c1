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

#include "host/text.h"

namespace fake {

// "*((char*)0xADDR)" with one to eight hexadecimal digits and nothing after:
// the address; none for any other expression.
inline std::optional<uint32_t> ParseCharExpression(std::string_view expression) {
    static constexpr std::string_view kPrefix = "*((char*)0x";
    if (!expression.starts_with(kPrefix) || !expression.ends_with(")")) {
        return std::nullopt;
    }
    const std::string_view digits =
        expression.substr(kPrefix.size(), expression.size() - kPrefix.size() - 1);
    if (digits.size() > 8) {
        return std::nullopt;
    }
    return velto::ParseInteger<uint32_t>(digits, 16);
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
