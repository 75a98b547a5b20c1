// SPDX-License-Identifier: Apache-2.0
// velto top's view of a refresh as lines of text: a header (kernel time,
// what the refresh cost, the link), the last event, one row per task
// (name, state, priority, CPU share, activations and preemptions per
// second, stack use and verdict, a sparkline of the recent CPU share), the
// idle row and the keys. The same lines go to the full-screen terminal, to
// standard output when it is not a terminal, and to a replay.
#ifndef VELTO_HOST_TOP_VIEW_H
#define VELTO_HOST_TOP_VIEW_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/top/refresh.h"

namespace velto::top {

enum class SortKey { kCpu, kName, kPriority, kStack, kList };

// The order the sort key cycles through, and its name on screen.
SortKey NextSortKey(SortKey key);
const char* SortKeyName(SortKey key);

struct ViewState {
    SortKey sort = SortKey::kCpu;
    bool paused = false;
    std::size_t scroll = 0;  // the first task row shown
    bool keys = true;        // the keys line (not in a plain-text frame)
};

// What a line is, for the terminal to style it (no colour in the text).
enum class Style { kHeader, kEvent, kTitle, kRow, kAlarm, kIdle, kKeys };

struct Line {
    std::string text;
    Style style = Style::kRow;
};

// What the view remembers across refreshes: each task's recent CPU
// shares, and the last event and when it came.
class History {
  public:
    static constexpr std::size_t kDepth = 120;
    void Add(const Refresh& refresh);
    const std::deque<std::optional<double>>* Of(uint32_t id) const;
    const std::deque<std::optional<double>>& Idle() const { return idle_; }
    const std::optional<std::pair<double, std::string>>& LastEvent() const { return last_; }

  private:
    std::map<uint32_t, std::deque<std::optional<double>>> tasks_;
    std::deque<std::optional<double>> idle_;
    std::optional<std::pair<double, std::string>> last_;  // elapsed seconds, text
};

// The frame of a refresh for a screen of width columns and height lines
// (height 0: as many lines as the tasks need). unicode: block characters
// for the sparklines, else ASCII. Target text is made safe for a terminal.
std::vector<Line> RenderFrame(const Refresh& refresh, const History& history,
                              const ViewState& state, int width, int height, bool unicode);

// How many task rows a screen of this height shows.
std::size_t TaskRowsShown(int height);

// The lines as text, one line feed after each.
std::string FrameText(const std::vector<Line>& lines);

}  // namespace velto::top

#endif
