// SPDX-License-Identifier: Apache-2.0
// The saved frames of every suspended task, fetched exactly: what gdb asks
// at a stop when it shows each thread's frame (an IDE's thread view, `info
// threads`), and nothing above them, which only a backtrace needs (and
// reads through the cache when it does).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "host/gdb/link_model.h"
#include "host/gdb/memory_cache.h"
#include "host/proxy/thread_provider.h"
#include "host/result.h"

namespace velto::proxy {

// The frames of the tasks (all but `running`) whose stack pointer lies in
// `allowed`: first each frame's basic part; then, where the frame's own
// word says it is extended, the rest. Where the link makes one more round
// trip dearer than reading every frame whole, the whole frames come in the
// first. What is cached already is not fetched again; what cannot be read
// is left to the reads that need it.
Status FetchSavedFrames(gdb::MemoryCache& cache, std::span<const TaskThread> tasks,
                        uint32_t running, const FrameShape& shape,
                        std::span<const ByteRange> allowed, const gdb::LinkModel& link);

}  // namespace velto::proxy
