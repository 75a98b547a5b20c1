// SPDX-License-Identifier: Apache-2.0
#include "host/dump/core_chunks.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <map>

namespace velto::dump {
namespace {

// Scans byte streams for framed chunks, checks each on its own, then joins those of one core in
// index order. AssembleChunks collects what ReadChunk accepts, picks the core, drops chunks that
// disagree with the first one kept, and looks for gaps. A Chunk's payload is a view into the
// caller's streams, so these must stay unchanged until the bytes are copied into the result. Gaps
// are no error: the result then has an empty core and the missing indexes, which MissingText turns
// into text.
constexpr size_t kMaxListed = 1000;  // missing indexes kept for the message
constexpr size_t kMaxWarnings = 20;

// Builds the value byte by byte, so p needs no alignment and the host's byte order does not
// matter; four bytes must be readable.
uint32_t Le32(const uint8_t* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct Chunk {
    uint32_t coreId, index, count, size;
    std::span<const uint8_t> payload;
};

// The chunk at p (at most left bytes), when it holds together.
std::optional<Chunk> ReadChunk(const uint8_t* p, size_t left) {
    // The length test has to come first: it keeps the header reads in bounds and the subtraction
    // below from wrapping.
    if (left < kChunkHeader || Le32(p) != kChunkMagic || p[4] != 1 || p[5] != kChunkHeader) {
        return std::nullopt;
    }
    const uint32_t length = p[6] | uint32_t{p[7]} << 8;
    if (length == 0 || length > left - kChunkHeader) {
        return std::nullopt;
    }
    // The CRC covers the first 24 header bytes and the payload, leaving out the stored CRC at
    // offset 24.
    uLong crc = crc32(0, p, 24);
    crc = crc32(crc, p + kChunkHeader, length);
    if (static_cast<uint32_t>(crc) != Le32(p + 24)) {
        return std::nullopt;
    }
    Chunk c{Le32(p + 8), Le32(p + 12), Le32(p + 16), Le32(p + 20), {p + kChunkHeader, length}};
    // With index below count, index + 1 cannot overflow, and a count of zero is free to mean "not
    // set yet" in AssembleChunks.
    if (c.count == 0 || c.index >= c.count || c.size == 0) {
        return std::nullopt;
    }
    return c;
}

}  // namespace

Result<ChunkAssembly> AssembleChunks(std::span<const std::vector<uint8_t>> streams,
                                     std::optional<uint32_t> coreId) {
    std::vector<Chunk> chunks;
    std::map<uint32_t, size_t> perCore;
    size_t skipped = 0;  // bytes that looked like a chunk's start but were not one
    for (const auto& s : streams) {
        // Each stream is scanned alone, so a chunk split across two streams is not joined.
        for (size_t at = 0; at + kChunkHeader <= s.size();) {
            if (s[at] != 'V' || Le32(s.data() + at) != kChunkMagic) {
                at++;
                continue;
            }
            auto c = ReadChunk(s.data() + at, s.size() - at);
            if (!c) {
                skipped++;
                // Moves one byte only, since the damaged chunk's length may be wrong and a good
                // chunk may start inside it.
                at++;
                continue;
            }
            chunks.push_back(*c);
            perCore[c->coreId]++;
            at += kChunkHeader + c->payload.size();
        }
    }
    ChunkAssembly out;
    if (skipped) {
        out.warnings.push_back(
            fmt::format("{} damaged chunk{} skipped (a bad CRC-32, or cut short)", skipped,
                        skipped == 1 ? "" : "s"));
    }
    if (perCore.empty()) {
        return MakeError(Errc::kInput, "no chunks of a core found");
    }
    if (!coreId) {
        if (perCore.size() > 1) {
            std::string ids;
            for (const auto& [id, n] : perCore) {
                ids += fmt::format("{}{:08x} ({} chunk{})", ids.empty() ? "" : ", ", id, n,
                                   n == 1 ? "" : "s");
            }
            return MakeError(Errc::kInput, "chunks of " + std::to_string(perCore.size()) +
                                               " cores: " + ids + "; name one with --id");
        }
        coreId = perCore.begin()->first;
    } else if (!perCore.count(*coreId)) {
        return MakeError(Errc::kNotFound, fmt::format("no chunks of core {:08x}", *coreId));
    }
    out.coreId = *coreId;
    // The first chunk of the core sets its count and size; the payload size
    // of every chunk but the last follows from them.
    std::map<uint32_t, std::span<const uint8_t>> byIndex;
    std::optional<uint32_t> payload;
    size_t inconsistent = 0;
    for (const Chunk& c : chunks) {
        if (c.coreId != out.coreId) {
            continue;
        }
        // Zero means no chunk of this core has been seen yet.
        if (out.count == 0) {
            out.count = c.count;
            out.size = c.size;
        }
        const bool last = c.index + 1 == out.count;
        const bool fits = c.count == out.count && c.size == out.size &&
                          (last || !payload || c.payload.size() == *payload);
        if (!fits) {
            inconsistent++;
            continue;
        }
        if (!last) {
            payload = static_cast<uint32_t>(c.payload.size());
        }
        // The first copy of an index stays; an identical repeat passes silently, a differing one
        // is only counted.
        auto [it, added] = byIndex.emplace(c.index, c.payload);
        if (!added &&
            !std::equal(it->second.begin(), it->second.end(), c.payload.begin(), c.payload.end())) {
            inconsistent++;
        }
    }
    if (inconsistent) {
        out.warnings.push_back(fmt::format(
            "{} chunk{} of core {:08x} left out: not the count, size or payload size of the "
            "others, or a second copy that differs",
            inconsistent, inconsistent == 1 ? "" : "s", out.coreId));
    }
    // The gaps between the chunks there are (bounded by the chunks, not by
    // the count a chunk claims).
    uint64_t next = 0;
    // Records the half-open range from..to. With count 10 and indexes 0, 2, 4, 5 and 6 present,
    // the calls that add something are (1, 2), (3, 4) and (7, 10), giving 1, 3, 7, 8, 9.
    auto gap = [&](uint64_t from, uint64_t to) {
        out.missingCount += static_cast<uint32_t>(to - from);
        for (uint64_t i = from; i < to && out.missing.size() < kMaxListed; i++) {
            out.missing.push_back(static_cast<uint32_t>(i));
        }
    };
    for (const auto& entry : byIndex) {
        gap(next, entry.first);
        next = uint64_t{entry.first} + 1;
    }
    gap(next, out.count);
    if (out.missingCount == 0) {
        // A single chunk leaves payload unset, but the factor count - 1 is then zero. Three chunks
        // of 1024, 1024 and 100 bytes need a size of 2148.
        const uint64_t p = payload.value_or(out.size);
        const auto lastChunk = byIndex.rbegin()->second;
        if (uint64_t{out.count - 1} * p + lastChunk.size() != out.size) {
            return MakeError(Errc::kInput,
                             fmt::format("the chunks of core {:08x} do not add up to its {} bytes",
                                         out.coreId, out.size));
        }
        // Reserved only after the sum matched, so a chunk's claimed size alone cannot cause a
        // large allocation.
        out.core.reserve(out.size);
        for (const auto& [index, bytes] : byIndex) {
            out.core.insert(out.core.end(), bytes.begin(), bytes.end());
        }
    }
    if (out.warnings.size() > kMaxWarnings) {
        out.warnings.resize(kMaxWarnings);
    }
    return out;
}

std::string MissingText(const ChunkAssembly& a) {
    std::string text;
    for (size_t i = 0; i < a.missing.size();) {
        size_t k = i;
        // Extends k over consecutive indexes: 7, 8, 9 becomes "7-9", a lone 3 stays "3".
        while (k + 1 < a.missing.size() && a.missing[k + 1] == a.missing[k] + 1) {
            k++;
        }
        text += (text.empty() ? "" : ", ") +
                (k == i ? std::to_string(a.missing[i])
                        : fmt::format("{}-{}", a.missing[i], a.missing[k]));
        i = k + 1;
    }
    if (a.missingCount > a.missing.size()) {
        text += fmt::format(" and {} more", a.missingCount - a.missing.size());
    }
    return text;
}

}  // namespace velto::dump
