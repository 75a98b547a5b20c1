// SPDX-License-Identifier: Apache-2.0
// Target words are little-endian: the one place that assembles them from the
// bytes a host read delivers.
#ifndef VELTO_PLUGIN_LE_WORD_H
#define VELTO_PLUGIN_LE_WORD_H

#include <cstdint>

// The 32-bit value of four bytes, least significant first.
inline uint32_t LE_Word(const uint8_t bytes[4]) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

#endif
