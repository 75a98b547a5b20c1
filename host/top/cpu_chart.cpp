// SPDX-License-Identifier: Apache-2.0
#include "host/top/cpu_chart.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "host/text_escape.h"

namespace velto::top {
namespace {

// The plot of one task, and around it its axes: CPU share on the left,
// time below.
constexpr int kWidth = 800;
constexpr int kHeight = 60;
constexpr int kLeft = 44;    // room for "100%"
constexpr int kBottom = 16;  // room for the time's labels
constexpr int kTop = 6;      // half a label above the 100% line

// The series averaged into at most n buckets of equal time.
std::vector<std::pair<double, double>> Reduced(const std::vector<std::pair<double, double>>& in,
                                               std::size_t n, double end) {
    // Also keeps a recording with no length away from the bucket arithmetic below, which shares
    // end out among the buckets.
    if (in.size() <= n || end <= 0) {
        return in;
    }
    std::vector<std::pair<double, double>> out;
    std::size_t i = 0;
    // One pass over both: i is never reset, so the samples must be in rising time order. With n =
    // 800 and end = 1600, bucket 0 takes samples up to 2 s, bucket 1 those up to 4 s.
    for (std::size_t b = 0; b < n && i < in.size(); ++b) {
        const double until = end * static_cast<double>(b + 1) / static_cast<double>(n);
        double sum = 0;
        std::size_t count = 0;
        double at = in[i].first;
        // The last bucket takes whatever is left, so rounding in until cannot drop the final
        // samples.
        for (; i < in.size() && (in[i].first <= until || b + 1 == n); ++i) {
            sum += in[i].second;
            ++count;
            at = in[i].first;
        }
        // A bucket that falls in a gap between samples gives no point, which avoids 0 / 0; the
        // line then runs straight across the gap.
        if (count != 0) {
            out.emplace_back(at, sum / static_cast<double>(count));
        }
    }
    return out;
}

}  // namespace

std::vector<double> TimeTicks(double end) {
    // Written as a negation so that NaN ends here too, before the logarithm.
    if (!(end > 0)) {
        return {0};
    }
    // 1, 2 or 5 times a power of ten: the smallest step that needs at most
    // eight of them.
    const double raw = end / 8;
    // The power of ten at or below raw. For end = 100, raw is 12.5 and power 10, so the step
    // becomes 20 and the marks 0 to 100. For end = 60, raw is 7.5 and power 1; even 5 is too
    // small, so step keeps its starting value of 10.
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    double step = 10 * power;
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * power >= raw) {
            step = m * power;
            break;
        }
    }
    std::vector<double> ticks;
    // The slack keeps a mark that belongs exactly at end when rounding puts i * step a hair above
    // it. Multiplying afresh each time keeps rounding errors from adding up.
    for (int i = 0; i * step <= end * (1 + 1e-9); ++i) {
        ticks.push_back(i * step);
    }
    return ticks;
}

namespace {

// Time to horizontal position: 30 s of 60 gives 44 + 400 = 444. With no length, everything sits on
// the left edge.
double X(double t, double end) {
    return kLeft + (end > 0 ? t / end * kWidth : 0);
}

// One task's chart: its line over the grid of both axes, the percentages at
// the left; the times below on the last chart only (the charts are stacked
// in one column, one above the other, on one time scale).
std::string Svg(const std::vector<std::pair<double, double>>& points, double end, bool times) {
    const int height = kTop + kHeight + (times ? kBottom : 2);
    std::string grid, labels;
    for (int percent : {0, 50, 100}) {
        // SVG's y grows downwards, so 100% is at 6, 50% at 36 and 0% at 66.
        const double y = kTop + kHeight - percent / 100.0 * kHeight;
        grid +=
            fmt::format("<line x1=\"{}\" y1=\"{:.1f}\" x2=\"{}\" y2=\"{:.1f}\" class=\"grid\"/>",
                        kLeft, y, kLeft + kWidth, y);
        labels += fmt::format("<text x=\"{}\" y=\"{:.1f}\" class=\"percent\">{}%</text>", kLeft - 4,
                              y + 4, percent);
    }
    for (double t : TimeTicks(end)) {
        const double x = X(t, end);
        grid += fmt::format(
            "<line x1=\"{0:.1f}\" y1=\"{1}\" x2=\"{0:.1f}\" y2=\"{2}\" class=\"grid\"/>", x, kTop,
            kTop + kHeight);
        if (times) {
            labels += fmt::format("<text x=\"{:.1f}\" y=\"{}\" class=\"time\">{:g} s</text>", x,
                                  kTop + kHeight + kBottom - 3, t);
        }
    }
    std::string polyline;
    for (const auto& [t, cpu] : Reduced(points, CpuChart::kDrawn, end)) {
        // Clamped so that a share outside 0 to 100 stays inside the frame; the mean in the row's
        // heading uses the unclamped values.
        const double y = kTop + kHeight - std::clamp(cpu, 0.0, 100.0) / 100.0 * kHeight;
        polyline += fmt::format("{:.1f},{:.1f} ", X(t, end), y);
    }
    // The last time's label is centred on the right edge: room for its half.
    const int width = kLeft + kWidth + 24;
    return fmt::format(
        "<svg class=\"cpu\" width=\"{0}\" height=\"{1}\" viewBox=\"0 0 {0} {1}\" "
        "role=\"img\"><rect x=\"{2}\" y=\"{3}\" width=\"{4}\" height=\"{5}\" class=\"frame\"/>"
        "{6}{7}<polyline points=\"{8}\" class=\"line\"/></svg>",
        width, height, kLeft, kTop, kWidth, kHeight, grid, labels, polyline);
}

// Taken over the full series, not the reduced one drawn. Each sample weighs the same, however far
// apart in time they are.
double Mean(const std::vector<std::pair<double, double>>& points) {
    if (points.empty()) {
        return 0;
    }
    double sum = 0;
    for (const auto& p : points) {
        sum += p.second;
    }
    return sum / static_cast<double>(points.size());
}

}  // namespace

std::string HtmlText(std::string_view text) {
    return MarkupEscape(TerminalSafe(text));
}

// The limit is checked before anything changes, so a refused refresh leaves the chart as it was.
// The check assumes a point for every task plus the idle one, so it can refuse slightly early:
// 3,999,990 points and 10 tasks make 4,000,001. Refreshes must come in time order, as the
// reduction relies on it.
Status CpuChart::Add(const Refresh& r) {
    if (points_ + r.tasks.size() + 1 > kMaxPoints) {
        return MakeError(Errc::kInput, fmt::format("the recording holds more than {} task samples: "
                                                   "too long for one chart",
                                                   kMaxPoints));
    }
    end_ = std::max(end_, r.elapsedS);
    link_ = r.link;
    method_ = r.method;
    for (const Event& e : r.events) {
        // Later events are ignored, while the CPU points go on being added.
        if (events_.size() < 1000) {
            events_.emplace_back(r.elapsedS, e.text);
        }
    }
    for (const TaskRow& t : r.tasks) {
        // Series are keyed by id, so a task that goes away and returns under the same id continues
        // its old one. The id enters order_ only on first sight, which gives it a single row.
        auto [it, added] = tasks_.try_emplace(t.id);
        if (added) {
            order_.push_back(t.id);
        }
        // The latest name and priority win and label the whole series.
        it->second.name = t.name;
        it->second.priority = t.priority;
        // A task without a share in this refresh gets no point, not a zero, but it still has its
        // row.
        if (t.cpu) {
            it->second.points.emplace_back(r.elapsedS, *t.cpu);
            ++points_;
        }
    }
    if (r.idleCpu) {
        idle_.points.emplace_back(r.elapsedS, *r.idleCpu);
        ++points_;
    }
    return {};
}

std::string CpuChart::Html(const std::string& title) const {
    std::string rows;
    const auto row = [&](const std::string& name, const std::string& detail, const Series& s,
                         bool last) {
        // name and detail go into the markup as they are, so callers must escape target text
        // first.
        rows += fmt::format(
            "<tr><th scope=\"row\"><span class=\"name\">{}</span><br><small>{}, mean {:.1f}%"
            "</small></th><td>{}</td></tr>\n",
            name, detail, Mean(s.points), Svg(s.points, end_, last));
    };
    for (uint32_t id : order_) {
        // at() cannot throw here: Add puts an id in order_ only when it creates the entry in
        // tasks_.
        const Series& s = tasks_.at(id);
        row(s.name ? HtmlText(*s.name) : "(no name)",
            fmt::format("priority {}, id 0x{:08X}", s.priority, id), s, false);
    }
    // Written even without idle samples, since this last row carries the time labels for all the
    // charts above it.
    row("(idle)", "no task ran", idle_, true);
    std::string events;
    for (const auto& [at, text] : events_) {
        events += fmt::format("<li>at {:.1f} s: {}</li>\n", at, HtmlText(text));
    }
    // Doubled braces come out as single ones, as the CSS needs. rows and events are already
    // escaped, so only the title and the link are escaped here.
    return fmt::format(
        R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>{0}</title>
<style>
body {{ font-family: sans-serif; margin: 1.5em; }}
table {{ border-collapse: collapse; }}
th {{ text-align: left; font-weight: normal; padding: 0.3em 1em 0.3em 0; vertical-align: middle; }}
.name {{ font-family: monospace; font-weight: bold; white-space: pre; }}
svg.cpu .frame {{ fill: #f4f6f8; stroke: #c8ccd0; }}
svg.cpu .line {{ fill: none; stroke: #1f6fb2; stroke-width: 1.5; }}
svg.cpu .grid {{ stroke: #dde1e5; stroke-width: 1; }}
svg.cpu text {{ font-size: 11px; fill: #555; }}
svg.cpu .percent {{ text-anchor: end; }}
svg.cpu .time {{ text-anchor: middle; }}
</style></head>
<body>
<h1>{0}</h1>
<p>CPU share of each task in percent over {1:.1f} s of time ({2}); {3}.</p>
<table id="tasks">
{4}</table>
<h2>Events</h2>
<ul id="events">
{5}</ul>
</body></html>
)",
        HtmlText(title), end_,
        method_ == "counters" ? "from the kernel's tick counters" : "sampled", HtmlText(link_),
        rows, events.empty() ? std::string("<li>none</li>\n") : events);
}

}  // namespace velto::top
