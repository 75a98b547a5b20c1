// SPDX-License-Identifier: Apache-2.0
// The .vtr file: the recorder's raw slots as they were read, with what is
// needed to decode them again without the target (docs/trace.md, "The .vtr
// file"). Little-endian throughout:
//
//   header  "VELTOVTR" (8 bytes), u32 file version (1), u32 header size
//           (32 + the source's length), u32 timestamp_hz, u32 mode, u32
//           capacity, u32 flags (the control block's), then the source:
//           where the trace was read, as text (at most 1024 bytes)
//   records u32 tag, u32 body size, body; records of unknown tags are
//           skipped, so that later versions may add some
//     1 CHUNK  u64 first stream index, u32 time high part before it,
//              u32 bits (bit 0: at the ring's oldest edge), u64 events lost
//              just before it, then the slots, 8 bytes each as in memory
//     2 TEXT   u32 address, the text's bytes (at most 64, no NUL)
//     3 RECORD u32 task record, u32 the address its name pointer held
//     4 END    u64 events the recorder dropped in all (its counter)
//
// A file cut short (a recording killed) reads back up to its last whole
// record; a record larger than one ring's worth is refused.
#ifndef VELTO_HOST_TRACE_VTR_H
#define VELTO_HOST_TRACE_VTR_H

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "host/trace/sink.h"

namespace velto::trace {

inline constexpr char kVtrMagic[8] = {'V', 'E', 'L', 'T', 'O', 'V', 'T', 'R'};
inline constexpr uint32_t kVtrVersion = 1;

// Writes a .vtr file at path (replaced), complete once End has returned.
Result<std::unique_ptr<Sink>> OpenVtrWriter(const std::string& path);

// Reads a .vtr file: the header, then each record in order through the
// callbacks (texts and record names go into names before the chunk that
// needs them).
struct VtrReader {
    TraceInfo info;
    bool sawEnd = false;  // false: the file was cut short
    bool cutShort = false;
};
// names: where the texts go (asked for after begin).
Result<VtrReader> ReadVtr(const std::string& path, const std::function<Names&()>& names,
                          const std::function<Status(const TraceInfo&)>& begin,
                          const std::function<Status(const Chunk&)>& chunk);

}  // namespace velto::trace

#endif
