// SPDX-License-Identifier: Apache-2.0
// Events into what a timeline draws: stretches on a track (a task running,
// the kernel idling, an interrupt handler) and instants (ready, create,
// delete, rename, marks, gaps). Used by the Trace Event Format and the HTML
// timeline alike, so that both draw the same stretches.
#ifndef VELTO_HOST_TRACE_TIMELINE_H
#define VELTO_HOST_TRACE_TIMELINE_H

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "host/trace/decode.h"

namespace velto::trace {

enum class Track : uint8_t { kTask, kInterrupt };

struct Stretch {
    Track track = Track::kTask;
    uint32_t id = 0;  // task record (0: idle) or exception number
    uint64_t start = 0, end = 0;
};

class Timeline {
  public:
    using OnStretch = std::function<void(const Stretch&)>;
    explicit Timeline(OnStretch stretch) : stretch_(std::move(stretch)) {}

    void On(const Event& e);
    // Ends what runs at the last event's time (a run is cut there).
    void Finish();
    // The task running now, when known.
    std::optional<uint32_t> current() const { return current_; }

  private:
    OnStretch stretch_;
    std::optional<uint32_t> current_;
    uint64_t in_ = 0, last_ = 0;
    struct Open {
        uint32_t number;
        uint64_t enter;
    };
    std::vector<Open> nest_;
};

}  // namespace velto::trace

#endif
