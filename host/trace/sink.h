// SPDX-License-Identifier: Apache-2.0
// Where a trace goes as it is read: one stretch of the ring after another,
// decoded once, each event handed to every output in stream order. An
// output holds at most a bounded amount of the trace; files are complete
// once End has returned.
#ifndef VELTO_HOST_TRACE_SINK_H
#define VELTO_HOST_TRACE_SINK_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/result.h"
#include "host/trace/decode.h"
#include "host/trace/names.h"
#include "host/trace/ring.h"
#include "host/trace/stats.h"

namespace velto::trace {

// What the trace is, from the control block at its start.
struct TraceInfo {
    uint32_t timestampHz = 1;
    uint32_t mode = VT_MODE_FLIGHT;
    uint32_t capacity = 0;
    uint32_t flags = 0;
    std::string source;  // for titles: the program and where the trace came from
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual Status Begin(const TraceInfo&) { return {}; }
    // The raw stretch, after names learned what it names (names.TakeAdded
    // is for the raw file alone).
    virtual Status Raw(const Chunk&, Names::Added const&) { return {}; }
    virtual void On(const Event&, const Names&) {}
    virtual Status End(const Summary&, const Names&) = 0;
};

// The whole way from stretches to outputs.
class Pipeline {
  public:
    Pipeline(TraceInfo info, Names names, std::vector<std::unique_ptr<Sink>> sinks)
        : info_(std::move(info)),
          names_(std::move(names)),
          stats_(info_.timestampHz, CortexMClock(info_.flags)),
          sinks_(std::move(sinks)) {}

    Status Begin();
    // target: where names not known yet are read (null: none).
    Status Feed(const Chunk& chunk, MemorySource* target, std::vector<uint64_t>* heads = nullptr);
    // Feed in two steps, for a live target: what needs the target (the
    // decoding and the names) while it is held, the outputs after.
    Status Prepare(const Chunk& chunk, MemorySource* target,
                   std::vector<uint64_t>* heads = nullptr);
    Status Emit();
    // Events lost after the last stretch (a streaming ring's drops not yet
    // marked by the recorder), marked as a last gap.
    // index: the stream index where they would have been.
    Status LostAtEnd(uint64_t count, uint64_t index);
    Result<Summary> End();

    const DecodeCounts& counts() const { return counts_; }
    Names& names() { return names_; }
    const TraceInfo& info() const { return info_; }

  private:
    void Handle(const Event& e);

    TraceInfo info_;
    Names names_;
    Statistics stats_;
    std::vector<std::unique_ptr<Sink>> sinks_;
    DecodeCounts counts_;
    std::vector<Event> events_;
    std::optional<Chunk> held_;
};

}  // namespace velto::trace

#endif
