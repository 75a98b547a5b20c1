// SPDX-License-Identifier: Apache-2.0
#include "host/trace/timeline.h"

#include <algorithm>

namespace velto::trace {

void Timeline::On(const Event& e) {
    // Time never runs backwards here: with last_ at 100, an event stamped 90 is handled at 100, so
    // no stretch can end before it starts.
    const uint64_t now = std::max(e.time, last_);
    last_ = now;
    switch (e.kind) {
        case Kind::kSwitch:
            if (current_) {
                stretch_({Track::kTask, *current_, in_, now});
            }
            current_ = e.value;
            in_ = now;
            break;
        case Kind::kIsrEnter:
            if (nest_.size() < 64) {
                nest_.push_back({e.value, now});
            }
            break;
        case Kind::kIsrExit: {
            // Searches from the innermost entry outwards, so a number that is open twice closes
            // its latest entry first.
            auto it = std::find_if(nest_.rbegin(), nest_.rend(),
                                   [&](const Open& o) { return o.number == e.value; });
            if (it != nest_.rend()) {
                stretch_({Track::kInterrupt, it->number, it->enter, now});
                // Drops the matched entry and those nested inside it, whose exits were not seen
                // and which get no stretch. With three open and the middle one matched, only the
                // outermost stays.
                nest_.erase(std::next(it).base(), nest_.end());
            }
            break;
        }
        case Kind::kGap:
            // What ran across the gap is not known: nothing is drawn for it.
            current_.reset();
            nest_.clear();
            break;
        default:
            break;
    }
}

void Timeline::Finish() {
    if (current_) {
        stretch_({Track::kTask, *current_, in_, last_});
        current_.reset();
    }
    for (const Open& o : nest_) {
        stretch_({Track::kInterrupt, o.number, o.enter, last_});
    }
    nest_.clear();
}

}  // namespace velto::trace
