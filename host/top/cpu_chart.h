// SPDX-License-Identifier: Apache-2.0
// A recording of velto top as one self-contained HTML file: every task's
// CPU share over the recorded time as a chart of its own (inline SVG, no
// script, nothing fetched), and the events. Target text is escaped.
#ifndef VELTO_HOST_TOP_CPU_CHART_H
#define VELTO_HOST_TOP_CPU_CHART_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/result.h"
#include "host/top/refresh.h"

namespace velto::top {

class CpuChart {
  public:
    // Points kept in all; a longer recording is refused rather than
    // allowed to take any amount of memory.
    static constexpr std::size_t kMaxPoints = 4'000'000;
    // Points drawn per task (longer series are averaged down to this).
    static constexpr std::size_t kDrawn = 800;

    Status Add(const Refresh& refresh);
    std::string Html(const std::string& title) const;

  private:
    struct Series {
        std::optional<std::string> name;
        uint32_t priority = 0;
        std::vector<std::pair<double, double>> points;  // elapsed s, cpu %
    };
    std::map<uint32_t, Series> tasks_;
    std::vector<uint32_t> order_;  // tasks in the order they first came
    Series idle_;
    std::vector<std::pair<double, std::string>> events_;
    std::size_t points_ = 0;
    double end_ = 0;
    std::string link_;
    std::string method_;
};

// The times the chart's time axis marks for a recording of end seconds:
// from 0 s in steps of 1, 2 or 5 times a power of ten, at most nine marks.
std::vector<double> TimeTicks(double end);

// Text for HTML: safe for a terminal's eyes (control bytes as \xHH, bytes
// outside UTF-8 too) and with & < > " ' as entities.
std::string HtmlText(std::string_view text);

}  // namespace velto::top

#endif
