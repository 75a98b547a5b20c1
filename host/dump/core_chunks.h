// SPDX-License-Identifier: Apache-2.0
// The crash capture's stream chunks put back together into the core file
// (the chunk format: firmware/capture/velto_capture_stream.h and
// docs/core-format.md). The chunks are found anywhere in the byte streams
// given (a UART log may carry other output between them); a chunk whose
// CRC-32 does not match is skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/result.h"

namespace velto::dump {

inline constexpr uint32_t kChunkMagic = 0x4B484356;  // "VCHK"
inline constexpr uint32_t kChunkHeader = 28;

struct ChunkAssembly {
    uint32_t coreId = 0;
    uint32_t count = 0;             // chunks of the core
    uint32_t size = 0;              // bytes of the core
    std::vector<uint8_t> core;      // the core, when no chunk is missing
    std::vector<uint32_t> missing;  // indexes, ascending (bounded: see MissingText)
    uint32_t missingCount = 0;      // all missing indexes
    std::vector<std::string> warnings;
};

// The chunks of one core: of coreId when given, else of the only core
// found (chunks of several cores without coreId are an error naming them).
Result<ChunkAssembly> AssembleChunks(std::span<const std::vector<uint8_t>> streams,
                                     std::optional<uint32_t> coreId = std::nullopt);

// "1, 3, 7-9" for the missing indexes (at most the first 1000 are listed).
std::string MissingText(const ChunkAssembly& assembly);

}  // namespace velto::dump
