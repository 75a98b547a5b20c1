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
#include "host/memory_source.h"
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

// The words of each suspended task's frame (at the stack pointers) that its
// saved PC comes from, for the plausibility checks, which then read them
// one by one: SavedPcWords in one batch, then FetchExtendedPcs, the PC of
// each frame whose kind word says it is extended, in one more. From the
// frame's start, as regs/layouts.cpp lays the frames out: the kind word (an
// ARM task's resume address, a Cortex-M task's EXC_RETURN) up to the
// seventh word of the hardware's frame after 10 software-saved words; in
// the extended frame of a task that used the FPU, after S16-S31 as well. An
// ARM task that blocked resumes at its kind word, and its short frame ends
// just past it: the kind word alone, then the PC of each task switched out
// whole (by the tick).
std::vector<ByteRange> SavedPcWords(std::span<const uint32_t> stackPointers,
                                    const FrameShape& shape);
Status FetchExtendedPcs(MemorySource& memory, std::span<const uint32_t> stackPointers,
                        const FrameShape& shape);

}  // namespace velto::proxy
