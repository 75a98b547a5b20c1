// SPDX-License-Identifier: Apache-2.0
// The last events the ring holds, as the crash report and gdb's `monitor
// velto trace` show them: newest last, each with its time relative to the
// newest event (the last one recorded before the dump was taken) and its
// subject in words. Texts are the target's bytes as they are; each writer
// escapes them for its medium.
#ifndef VELTO_HOST_TRACE_TAIL_H
#define VELTO_HOST_TRACE_TAIL_H

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "host/memory_source.h"
#include "host/result.h"
#include "host/target.h"
#include "host/trace/decode.h"

namespace velto::trace {

struct TailEvent {
    Event event;
    double us = 0;        // before the newest event (0 for it, negative before)
    std::string kind;     // "switch", "isr_enter", ... (KindName)
    std::string subject;  // the task, interrupt, mark or count in words
};

struct Tail {
    uint32_t timestampHz = 1;
    uint64_t held = 0;         // events the ring holds
    uint64_t overwritten = 0;  // events the recorder lost before them
    std::vector<TailEvent> events;
};

// The newest count events of the ring in memory; none when the program has
// no trace recorder. Errors: a recorder whose ring cannot be read (not
// started, corrupt, outside the memory), and failures of the link.
Result<std::optional<Tail>> LastEvents(const SymbolSource& symbols, MemorySource& memory,
                                       std::size_t count);

// The events as lines for a terminal, the target's text made safe.
std::string TailText(const Tail& tail);

}  // namespace velto::trace

#endif
