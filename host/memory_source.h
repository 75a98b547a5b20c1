// SPDX-License-Identifier: Apache-2.0
// Something target memory can be read from: files (ImageMemory), a GDB
// server (gdb::Client) or the cache in front of one (gdb::MemoryCache).
#ifndef VELTO_HOST_MEMORY_SOURCE_H
#define VELTO_HOST_MEMORY_SOURCE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/input_file.h"
#include "host/result.h"

namespace velto {

// A range of target addresses [address, address + size).
struct ByteRange {
    uint32_t address = 0;
    uint32_t size = 0;

    uint64_t End() const { return uint64_t{address} + size; }
};

// One block of known target memory: its bytes held in memory, or a window
// of a file that holds them (bytes then stays empty).
struct Region {
    uint32_t address = 0;
    std::vector<uint8_t> bytes;
    std::string origin;  // where it came from, for messages
    std::optional<FileWindow> file = std::nullopt;

    uint64_t Size() const { return file ? file->size : bytes.size(); }
    uint64_t End() const { return uint64_t{address} + Size(); }
    // Fills out from offset `at` within the region (at + out.size() <=
    // Size()); an error only when the file cannot be read (it shrank).
    // Defined with the file-backed memory (host/memory.cpp).
    Status ReadAt(uint64_t at, std::span<uint8_t> out) const;
};

// Sorted, with overlapping and touching ranges joined, empty ones dropped.
inline std::vector<ByteRange> JoinRanges(std::vector<ByteRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const auto& a, const auto& b) { return a.address < b.address; });
    std::vector<ByteRange> out;
    uint64_t lastEnd = 0;
    for (const auto& r : ranges) {
        if (r.size == 0)
            continue;
        const uint64_t end = std::min<uint64_t>(r.End(), uint64_t{1} << 32);
        if (!out.empty() && r.address <= lastEnd) {
            lastEnd = std::max(lastEnd, end);
        } else {
            out.push_back(r);
            lastEnd = end;
        }
        // Sizes up to 0xFFFFFFFF; a range that reaches the very end of the
        // address space keeps its last byte out.
        out.back().size =
            static_cast<uint32_t>(std::min<uint64_t>(lastEnd - out.back().address, 0xFFFFFFFFu));
    }
    return out;
}

class MemorySource {
  public:
    virtual ~MemorySource() = default;
    // Fills out from address on. Returns how many bytes were read: all of
    // them, or fewer when the byte at address + result cannot be read (the
    // bytes after it are left untouched, never invented). A read that would
    // pass the end of the 32-bit address space stops there. Errors are for
    // failures of the link itself (connection lost, time-out, garbage),
    // never for memory that is simply not there.
    virtual Result<std::size_t> Read(uint32_t address, std::span<uint8_t> out) = 0;
    // Says that the ranges are read next: a source behind a slow link
    // fetches them now, together (one pipelined batch), so that the reads
    // that follow are served from what it keeps. Reads inside the ranges
    // are a one-off: a source that learns what recurs at every stop leaves
    // them out. Memory in this process needs nothing. Errors are failures
    // of the link only.
    virtual Status WillRead(std::span<const ByteRange> ranges) {
        (void)ranges;
        return {};
    }
};

}  // namespace velto

#endif
