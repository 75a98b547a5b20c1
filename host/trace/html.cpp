// SPDX-License-Identifier: Apache-2.0
// One self-contained page with the timeline: a row per task (the idle row
// last) and per interrupt, a CPU-load strip above them, gaps marked across
// all rows; the wheel zooms about the pointer, dragging pans. The data is
// JSON inside the page with every '<' escaped, and the script puts target
// text only into canvas text and textContent, never into markup. At most
// kStretchesMax stretches are kept (the newest): a page stays openable
// whatever the trace's length.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>

#include "host/file_error.h"
#include "host/text_escape.h"
#include "host/trace/timeline.h"
#include "host/trace/writers.h"

namespace velto::trace {
namespace {

// Gathers a trace's events into stretches, instants and gaps, and writes them at the end as one
// HTML page. Events come in through On, which passes each to a Timeline, and the Timeline hands
// stretches back through Keep. The page is put together in End, which gives every track a row
// number, builds the JSON around those numbers and sets it into kPage. Begin has to run before
// End, as it sets the scale from ticks to microseconds. The three deques drop their oldest entry
// once past a limit.
constexpr std::size_t kStretchesMax = 400000;
// Applied to the instants and to the gaps separately, so up to 100000 of each are kept.
constexpr std::size_t kInstantsMax = 100000;

// The script reads D.s as a flat run of threes (row, start, length) and D.i as pairs (row, time),
// all times in microseconds; row is an index into D.tracks, so End must write both in one
// numbering. t0 and t1 are the visible window, and each zoom or drag changes them and redraws
// everything. Zooming keeps the time under the pointer in place: with a window of 0 to 100, the
// pointer at 50 and a factor of 0.8, the new window is 10 to 90.
constexpr const char* kPage = R"(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<title>velto trace</title>
<style>
body { font: 13px sans-serif; margin: 12px; color: #222; }
#chart { border: 1px solid #bbb; cursor: grab; display: block; }
#note { color: #a00; }
table { border-collapse: collapse; margin-top: 10px; }
td, th { padding: 2px 8px; text-align: right; border-bottom: 1px solid #ddd; }
td:first-child, th:first-child { text-align: left; }
</style></head><body>
<h1 id="title" style="font-size:16px"></h1>
<p id="info"></p><p id="note"></p>
<canvas id="chart" width="1200" height="400"></canvas>
<p>Wheel: zoom about the pointer. Drag: pan. Double-click: the whole trace.</p>
<table id="stats"><thead><tr><th>task or interrupt</th><th>CPU %</th><th>activations</th><th>run µs mean</th><th>run µs max</th><th>response µs max</th><th>ready wait µs max</th></tr></thead><tbody></tbody></table>
<script type="application/json" id="data">@DATA@</script>
<script>
"use strict";
const D = JSON.parse(document.getElementById("data").textContent);
document.getElementById("title").textContent = "velto trace: " + D.source;
document.getElementById("info").textContent = D.events + " events over " + (D.span / 1e3).toFixed(3) +
  " ms, " + D.dropped + " dropped; timestamps at " + D.hz + " Hz";
if (D.cut) document.getElementById("note").textContent = "The first " + D.cut +
  " stretches are not drawn (the page keeps the newest).";
const body = document.querySelector("#stats tbody");
for (const r of D.stats) {
  const tr = document.createElement("tr");
  for (const v of r) { const td = document.createElement("td"); td.textContent = v; tr.appendChild(td); }
  body.appendChild(tr);
}
const cv = document.getElementById("chart"), g = cv.getContext("2d");
const ROW = 22, LOAD = 40, LEFT = 160, TOP = 20;
cv.height = TOP + LOAD + 8 + D.tracks.length * ROW + 10;
let t0 = D.start, t1 = D.end > D.start ? D.end : D.start + 1;
const colors = ["#4e79a7","#f28e2b","#59a14f","#b07aa1","#76b7b2","#edc948","#ff9da7","#9c755f"];
function x(t) { return LEFT + (t - t0) / (t1 - t0) * (cv.width - LEFT - 10); }
function draw() {
  g.clearRect(0, 0, cv.width, cv.height);
  g.font = "12px sans-serif"; g.textBaseline = "middle";
  // The load strip: the share of each pixel column not idle.
  const w = cv.width - LEFT - 10, busy = new Float64Array(w), per = (t1 - t0) / w;
  for (let i = 0; i < D.s.length; i += 3) {
    const tr = D.tracks[D.s[i]]; if (tr.kind !== "task" || tr.id === 0) continue;
    const a = Math.max(D.s[i + 1], t0), b = Math.min(D.s[i + 1] + D.s[i + 2], t1);
    if (b <= a) continue;
    for (let c = Math.floor((a - t0) / per); c < w && t0 + c * per < b; c++) {
      const lo = Math.max(a, t0 + c * per), hi = Math.min(b, t0 + (c + 1) * per);
      if (hi > lo) busy[c] += (hi - lo) / per;
    }
  }
  g.fillStyle = "#222"; g.fillText("CPU load", 4, TOP + LOAD / 2);
  g.fillStyle = "#d62728";
  for (let c = 0; c < w; c++) { const h = Math.min(1, busy[c]) * LOAD; g.fillRect(LEFT + c, TOP + LOAD - h, 1, h); }
  const y0 = TOP + LOAD + 8;
  D.tracks.forEach((tr, i) => {
    g.fillStyle = i % 2 ? "#f6f6f6" : "#fff"; g.fillRect(0, y0 + i * ROW, cv.width, ROW);
    g.fillStyle = "#222"; g.fillText(tr.name.slice(0, 24), 4, y0 + i * ROW + ROW / 2);
  });
  for (let i = 0; i < D.s.length; i += 3) {
    const a = D.s[i + 1], b = a + D.s[i + 2]; if (b < t0 || a > t1) continue;
    const tr = D.tracks[D.s[i]];
    g.fillStyle = tr.kind === "interrupt" ? "#e15759" : tr.id === 0 ? "#ccc" : colors[D.s[i] % colors.length];
    const xa = x(a), xb = Math.max(x(b), xa + 1);
    g.fillRect(xa, y0 + D.s[i] * ROW + 3, xb - xa, ROW - 6);
  }
  g.fillStyle = "#000";
  for (const m of D.i) { if (m[1] < t0 || m[1] > t1) continue; g.fillRect(x(m[1]) - 1, y0 + m[0] * ROW + 1, 2, 4); }
  g.strokeStyle = "#a00"; g.setLineDash([4, 3]);
  for (const gp of D.gaps) { if (gp[0] < t0 || gp[0] > t1) continue; g.beginPath(); g.moveTo(x(gp[0]), TOP); g.lineTo(x(gp[0]), cv.height); g.stroke(); g.fillStyle = "#a00"; g.fillText(gp[1] + " dropped", x(gp[0]) + 3, TOP - 8); }
  g.setLineDash([]);
  g.fillStyle = "#222"; g.fillText(((t0 - D.start) / 1e3).toFixed(3) + " ms", LEFT, 8);
  const r = ((t1 - D.start) / 1e3).toFixed(3) + " ms"; g.fillText(r, cv.width - 10 - g.measureText(r).width, 8);
}
cv.addEventListener("wheel", ev => {
  ev.preventDefault();
  const f = ev.deltaY > 0 ? 1.25 : 0.8, px = Math.max(LEFT, ev.offsetX);
  const t = t0 + (px - LEFT) / (cv.width - LEFT - 10) * (t1 - t0);
  const span = Math.max((t1 - t0) * f, 1e-3);
  t0 = t - (t - t0) / (t1 - t0) * span; t1 = t0 + span; draw();
});
let drag = null;
cv.addEventListener("mousedown", ev => { drag = [ev.offsetX, t0, t1]; });
window.addEventListener("mouseup", () => { drag = null; });
cv.addEventListener("mousemove", ev => {
  if (!drag) return;
  const dt = (ev.offsetX - drag[0]) / (cv.width - LEFT - 10) * (drag[2] - drag[1]);
  t0 = drag[1] - dt; t1 = drag[2] - dt; draw();
});
cv.addEventListener("dblclick", () => { t0 = D.start; t1 = D.end > D.start ? D.end : D.start + 1; draw(); });
draw();
</script></body></html>
)";

class HtmlWriter final : public Sink {
  public:
    // The callback holds this, so the object has to stay where it was built; OpenHtmlWriter
    // therefore creates it on the heap and hands out only the pointer.
    explicit HtmlWriter(std::string path)
        : path_(std::move(path)), timeline_([this](const Stretch& s) { Keep(s); }) {}

    Status Begin(const TraceInfo& info) override {
        info_ = info;
        // At 16 MHz this gives 0.0625, so 160 ticks become 10 µs.
        perUs_ = 1e6 / info.timestampHz;
        return {};
    }

    void On(const Event& e, const Names&) override {
        // The timeline takes the event first, so current() below answers for the state with this
        // event included.
        timeline_.On(e);
        if (e.kind == Kind::kGap) {
            gaps_.emplace_back(e.time, e.value);
            if (gaps_.size() > kInstantsMax) {
                gaps_.pop_front();
            }
        } else if (e.kind == Kind::kReady || e.kind == Kind::kMark || e.kind == Kind::kMarkText) {
            // A ready event belongs to the row of the task made ready, a mark to the task running
            // when it was set. With no current task known, the mark goes to row id 0, the idle
            // row.
            const uint32_t task =
                e.kind == Kind::kReady ? e.value : timeline_.current().value_or(0);
            instants_.emplace_back(task, e.time);
            if (instants_.size() > kInstantsMax) {
                instants_.pop_front();
            }
        }
    }

    // Works in a fixed order: finish the timeline, number the rows, write the JSON that refers to
    // those numbers, escape it, and put it into the page.
    Status End(const Summary& s, const Names& names) override {
        // Comes before anything is built, so that a stretch handed to Keep here still gets its row
        // and its place in the data.
        timeline_.Finish();
        // Rows: the tasks as the statistics order them, idle, the interrupts.
        std::map<std::pair<int, uint32_t>, std::size_t> row;
        std::string tracks = "[";
        // Gives a track its row once; a second call for the same kind and id changes nothing, so
        // the first caller decides the order and the name.
        auto add = [&](int kind, uint32_t id, const std::string& name) {
            if (row.count({kind, id})) {
                return;
            }
            // The right side of an assignment is evaluated first, so size() does not yet count the
            // new entry: the first track gets 0, the next 1. The same call appends to tracks,
            // which keeps the row number equal to the position in that array.
            row[{kind, id}] = row.size();
            tracks += fmt::format("{}{{\"kind\":\"{}\",\"id\":{},\"name\":{}}}",
                                  row.size() > 1 ? "," : "", kind == 0 ? "task" : "interrupt", id,
                                  JsonQuote(name));
        };
        for (const Figures& f : s.tasks) {
            add(0, f.id, f.name);
        }
        // Tasks that have a stretch but no statistics still need a row, or their stretches would
        // have no number to refer to.
        for (const Stretch& st : stretches_) {
            if (st.track == Track::kTask && st.id != 0) {
                add(0, st.id, names.Task(st.id));
            }
        }
        // Added even when the kernel never idled, since marks without a known task are placed on
        // this row.
        add(0, 0, "Idle");
        for (const Figures& f : s.interrupts) {
            add(1, f.id, f.name);
        }
        tracks += "]";
        fmt::memory_buffer data;
        auto out = std::back_inserter(data);
        fmt::format_to(out,
                       "{{\"source\":{},\"hz\":{},\"events\":{},\"dropped\":{},\"cut\":{},"
                       "\"start\":{:.3f},\"end\":{:.3f},\"span\":{:.3f},\"tracks\":{},\"s\":[",
                       JsonQuote(info_.source), info_.timestampHz, s.events, s.dropped, cut_,
                       Us(s.start), Us(s.end), Us(s.end) - Us(s.start), tracks);
        bool first = true;
        for (const Stretch& st : stretches_) {
            // Each stretch becomes three plain numbers, row, start and length: one on row 2 from
            // 10 µs to 14.5 µs is written as 2,10.000,4.500.
            const std::size_t r = row[{st.track == Track::kTask ? 0 : 1, st.id}];
            fmt::format_to(out, "{}{},{:.3f},{:.3f}", first ? "" : ",", r, Us(st.start),
                           Us(st.end) - Us(st.start));
            first = false;
        }
        fmt::format_to(out, "],\"i\":[");
        first = true;
        for (const auto& [task, time] : instants_) {
            // Looked up with find, because operator[] would add a missing task with row 0 and draw
            // its instant on the first row. Instants of tasks without a row are left out.
            auto it = row.find({0, task});
            if (it == row.end()) {
                continue;
            }
            fmt::format_to(out, "{}[{},{:.3f}]", first ? "" : ",", it->second, Us(time));
            first = false;
        }
        fmt::format_to(out, "],\"gaps\":[");
        first = true;
        for (const auto& [time, count] : gaps_) {
            fmt::format_to(out, "{}[{:.3f},{}]", first ? "" : ",", Us(time), count);
            first = false;
        }
        fmt::format_to(out, "],\"stats\":[");
        first = true;
        auto us = [&](uint64_t ticks) { return fmt::format("{:.1f}", s.Micros(ticks)); };
        for (const auto* group : {&s.tasks, &s.interrupts}) {
            for (const Figures& f : *group) {
                // The seven cells follow the column order of the table head in kPage; change both
                // together. A figure with no samples becomes an empty cell, which also keeps the
                // mean from dividing by zero. The mean is cut to whole ticks before it is
                // converted: 1000 ticks over 3 runs count as 333.
                fmt::format_to(out, "{}[{},\"{:.2f}\",\"{}\",\"{}\",\"{}\",\"{}\",\"{}\"]",
                               first ? "" : ",", JsonQuote(f.name), s.Percent(f.runTotal),
                               f.activations, f.run.count ? us(f.run.total / f.run.count) : "",
                               f.run.count ? us(f.run.max) : "",
                               f.response.count ? us(f.response.max) : "",
                               f.readyWaitSeen ? us(f.readyWaitMax) : "");
                first = false;
            }
        }
        fmt::format_to(out, "]}}");
        // Nothing in the data may close the script element.
        std::string json;
        json.reserve(data.size());
        for (char c : std::string_view(data.data(), data.size())) {
            if (c == '<') {
                json += "\\u003c";
            } else {
                json += c;
            }
        }
        std::string page = kPage;
        // 6 is the length of the marker. The data goes in after escaping and is not searched
        // again, so a text equal to the marker stays as it is.
        page.replace(page.find("@DATA@"), 6, json);
        return WriteFile(path_, page);
    }

  private:
    double Us(uint64_t ticks) const { return static_cast<double>(ticks) * perUs_; }
    // Called by the timeline for each stretch. The 400001st pushes out the oldest and sets cut_ to
    // 1, which the page reports as stretches not drawn.
    void Keep(const Stretch& s) {
        stretches_.push_back(s);
        if (stretches_.size() > kStretchesMax) {
            stretches_.pop_front();
            ++cut_;
        }
    }

    std::string path_;
    TraceInfo info_;
    // Microseconds per tick, not ticks per microsecond; Begin sets it from the timestamp
    // frequency.
    double perUs_ = 1;
    Timeline timeline_;
    std::deque<Stretch> stretches_;
    // Task and then time, while gaps_ holds the time first and then the count.
    std::deque<std::pair<uint32_t, uint64_t>> instants_;
    std::deque<std::pair<uint64_t, uint32_t>> gaps_;
    uint64_t cut_ = 0;
};

}  // namespace

Result<std::unique_ptr<Sink>> OpenHtmlWriter(const std::string& path) {
    // Fails early on a path that cannot be written, before any recording.
    errno = 0;
    // Append mode leaves an existing page's contents alone while the trace is still being taken; a
    // path with no file gets an empty one. errno is cleared beforehand so that the message cannot
    // report an older error.
    std::ofstream probe(path, std::ios::binary | std::ios::app);
    if (!probe) {
        return MakeError(Errc::kIo, FileError("write", path, errno));
    }
    return std::unique_ptr<Sink>(new HtmlWriter(path));
}

}  // namespace velto::trace
