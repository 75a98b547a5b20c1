// SPDX-License-Identifier: Apache-2.0
#include "host/top/view.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>

#include "host/text.h"
#include "host/text_escape.h"

namespace velto::top {
namespace {

// Lines above the task rows (header, cost, event, titles) and below them
// (idle, keys).
constexpr int kLinesAbove = 4;
// TaskRowsShown takes both counts off the screen height, so a line added to or dropped from
// RenderFrame has to change the matching constant, or the task rows no longer fit the screen.
constexpr int kLinesBelow = 2;

// text cut or padded to exactly width columns, one per code point (safe
// text holds no control characters).
std::string Fit(std::string_view text, std::size_t width, bool right = false) {
    // cols counts the code points taken and end is the byte just past the last of them. The cut
    // falls on end, so a multi-byte character is kept or dropped whole: "aéb" at width 2 gives
    // cols 2 and end 3.
    std::size_t cols = 0;
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t next = end + 1;
        // Bytes of the form 10xxxxxx continue a UTF-8 character, so next moves past them to the
        // start of the following one.
        while (next < text.size() && (text[next] & 0xC0) == 0x80) {
            ++next;
        }
        if (cols + 1 > width) {
            break;
        }
        ++cols;
        end = next;
    }
    std::string cut(text.substr(0, end));
    // The loop leaves cols at width or below, so this subtraction cannot wrap.
    const std::string pad(width - cols, ' ');
    return right ? pad + cut : cut + pad;
}

// Takes off the padding Fit left at the end; RenderFrame passes each line through it, so a blank
// line ends up as an empty string.
std::string TrimRight(std::string s) {
    while (!s.empty() && s.back() == ' ') {
        s.pop_back();
    }
    return s;
}

// The short state of the narrow view.
std::string ShortState(const std::string& state) {
    // Order matters: "Suspended, with Timeout" has to stand before "Suspended", whose timeout form
    // below would otherwise match first and give "suspended+t" in place of "delay".
    static constexpr std::pair<const char*, const char*> kShort[] = {
        {"Executing", "running"},
        {"Ready", "ready"},
        {"Suspended, with Timeout", "delay"},
        {"Suspended", "suspended"},
        {"Waiting (event object)", "evt obj"},
        {"Waiting (event)", "event"},
        {"Waiting (semaphore zero)", "sema"},
        {"Waiting (semaphore not zero)", "sema>0"},
        {"Waiting (queue)", "queue"},
        {"Waiting (mailbox is full)", "mbox full"},
        {"Waiting (mailbox is empty)", "mbox empty"},
        {"Waiting (memory pool)", "mem pool"},
        {"Unknown", "?"},
    };
    constexpr std::string_view kTimeout = ", with Timeout";
    for (const auto& [text, brief] : kShort) {
        if (state == text) {
            return brief;
        }
        // A timed wait reuses the plain entry: "Waiting (queue), with Timeout" becomes "queue+t".
        // A state that matches no entry is returned unchanged and left for Fit to cut.
        if (state == std::string(text) + std::string(kTimeout)) {
            return std::string(brief) + "+t";
        }
    }
    return state;
}

// An absent value shows as a dash, which keeps it apart from a real 0.
std::string Number(const std::optional<double>& v, int decimals) {
    return v ? fmt::format("{:.{}f}", *v, decimals) : "-";
}

// Draws the newest width values, oldest first, with the blanks on the left, so the latest value
// stays at the right edge while a history fills up: 3 values at width 10 follow 7 blanks. A null
// pointer, which History::Of gives for an id it does not hold, draws blanks alone.
std::string Spark(const std::deque<std::optional<double>>* values, std::size_t width,
                  bool unicode) {
    static const char* const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    static constexpr char kAscii[] = "_.-:=+*#";
    std::string out;
    const std::size_t n = values ? std::min(values->size(), width) : 0;
    out.append(width - n, ' ');
    for (std::size_t i = values ? values->size() - n : 0; values && i < values->size(); ++i) {
        const auto& v = (*values)[i];
        // A missing value takes up its column as a blank, so its neighbours keep their places and
        // it differs from a share of 0, which draws the lowest mark.
        if (!v) {
            out += ' ';
            continue;
        }
        // Eight levels of 12.5 points each: 50 gives level 4. The upper bound of 99.9 keeps a full
        // 100 from giving index 8, past the last mark of either table.
        const int level = static_cast<int>(std::clamp(*v, 0.0, 99.9) / 12.5);
        if (unicode) {
            out += kBlocks[level];
        } else {
            out += kAscii[level];
        }
    }
    return out;
}

// Both used and size must be known, even for the narrow form, which prints the percentage alone.
std::string StackText(const StackJudgement& s, bool wide) {
    if (!s.used || !s.size) {
        return "-";
    }
    if (wide) {
        return fmt::format("{}/{}", *s.used, *s.size);
    }
    return fmt::format("{}%", s.percent.value_or(0));
}

// Column widths for a screen width.
struct ColumnWidths {
    // Widths in columns; a spark of 0 means there is no history column, and RenderFrame tests it
    // for the titles, the task rows and the idle row alike.
    std::size_t name, state, stack, spark;
    bool wide;
};

ColumnWidths Layout(int width) {
    ColumnWidths c{12, 11, 5, 0, width >= 120};
    if (c.wide) {
        c.name = 24;
        c.state = 39;
        c.stack = 9;
    }
    // name state pri cpu act pre stack verdict, one blank after each.
    const std::size_t fixed = c.name + c.state + 3 + 5 + 6 + 6 + c.stack + 11 + 8;
    // fixed includes the blank before the sparkline. The narrow layout takes 67 columns, so a
    // width of 80 leaves 13; the wide one takes 111, so 120 leaves 9. The comparison is made
    // first, in int, so that width - fixed cannot wrap when the screen is too narrow.
    c.spark = width > static_cast<int>(fixed) + 1 ? std::min<std::size_t>(width - fixed, 60) : 0;
    return c;
}

// The result points into r.tasks, so it is valid just as long as r is alive and its task list
// unchanged.
std::vector<const TaskRow*> Sorted(const Refresh& r, SortKey key) {
    std::vector<const TaskRow*> rows;
    for (const TaskRow& t : r.tasks) {
        rows.push_back(&t);
    }
    // Absent values need a place in the order: an unknown CPU share counts as -1 and sorts below a
    // real 0, an unknown stack percentage counts as 0, and a task without a name comes first among
    // the names.
    const auto by = [key](const TaskRow* a, const TaskRow* b) {
        switch (key) {
            case SortKey::kCpu:
                return a->cpu.value_or(-1) > b->cpu.value_or(-1);
            case SortKey::kName:
                return a->name.value_or("") < b->name.value_or("");
            case SortKey::kPriority:
                return a->priority > b->priority;
            case SortKey::kStack:
                return a->stack.percent.value_or(0) > b->stack.percent.value_or(0);
            case SortKey::kList:
                break;
        }
        return false;
    };
    // Stable, so rows that tie keep their order in r.tasks. kList depends on this: the comparison
    // puts no row before another, and the list order comes out unchanged.
    std::stable_sort(rows.begin(), rows.end(), by);
    return rows;
}

}  // namespace

// kList leaves the switch and wraps round to kCpu. A new key has to be linked in here, or the
// cycle passes it by.
SortKey NextSortKey(SortKey key) {
    switch (key) {
        case SortKey::kCpu:
            return SortKey::kName;
        case SortKey::kName:
            return SortKey::kPriority;
        case SortKey::kPriority:
            return SortKey::kStack;
        case SortKey::kStack:
            return SortKey::kList;
        case SortKey::kList:
            break;
    }
    return SortKey::kCpu;
}

const char* SortKeyName(SortKey key) {
    switch (key) {
        case SortKey::kCpu:
            return "cpu";
        case SortKey::kName:
            return "name";
        case SortKey::kPriority:
            return "priority";
        case SortKey::kStack:
            return "stack";
        case SortKey::kList:
            break;
    }
    return "list";
}

// Call it once per refresh and before RenderFrame, which draws its sparklines and its event line
// from what is stored here.
void History::Add(const Refresh& refresh) {
    const auto push = [](std::deque<std::optional<double>>& d, std::optional<double> v) {
        d.push_back(v);
        // One value goes in per call, so dropping one is enough to hold the size at kDepth, twice
        // the widest sparkline Layout allows.
        if (d.size() > kDepth) {
            d.pop_front();
        }
    };
    for (const TaskRow& t : refresh.tasks) {
        push(tasks_[t.id], t.cpu);
    }
    push(idle_, refresh.idleCpu);
    // A refresh without events leaves the earlier one in place, so it stays on screen with its own
    // time. Of several events the last in the list is kept.
    if (!refresh.events.empty()) {
        last_ = {refresh.elapsedS, refresh.events.back().text};
    }
    // Tasks gone from the list are forgotten.
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        const bool present = std::any_of(refresh.tasks.begin(), refresh.tasks.end(),
                                         [&](const TaskRow& t) { return t.id == it->first; });
        // With the link down a refresh may list no tasks though they still exist, so nothing is
        // erased then. erase returns the next iterator, which keeps the walk valid.
        it = present || !refresh.linkUp ? std::next(it) : tasks_.erase(it);
    }
}

// The pointer leads into the map and is good until an Add erases that task.
const std::deque<std::optional<double>>* History::Of(uint32_t id) const {
    const auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : &it->second;
}

// A height of 24 leaves 18 rows; heights of 7 and below still give one.
std::size_t TaskRowsShown(int height) {
    return static_cast<std::size_t>(std::max(1, height - kLinesAbove - kLinesBelow));
}

std::vector<Line> RenderFrame(const Refresh& r, const History& history, const ViewState& state,
                              int width, int height, bool unicode) {
    // Widths under 40 are laid out as 40, which also keeps a negative width from turning into a
    // huge size_t.
    const std::size_t w = static_cast<std::size_t>(std::max(width, 40));
    const ColumnWidths c = Layout(static_cast<int>(w));
    std::vector<Line> out;
    const auto add = [&](const std::string& text, Style style) {
        out.push_back({TrimRight(Fit(text, w)), style});
    };

    add(fmt::format("velto top  {}  {}  kernel time {}  cpu by {}", TerminalSafe(r.link), r.mode,
                    r.time, r.method == "counters" ? "tick counters" : "sampling"),
        Style::kHeader);
    // Milliseconds over seconds as a percentage: pausedMs / (intervalS * 1000) * 100 reduces to
    // this, so 5 ms in 1 s is 0.5%. Without an interval the share is 0, which avoids dividing by
    // zero.
    const double share = r.intervalS > 0 ? r.pausedMs / (r.intervalS * 10) : 0;
    const std::string cost = r.mode == "non-stop"
                                 ? std::string("read while running (not halted)")
                                 : fmt::format("halted {:.2f} ms ({:.2f}%)", r.pausedMs, share);
    std::string refresh = fmt::format("refresh: {}, {}, {:.1f} KB", cost,
                                      Counted(r.roundTrips, "round trip"), r.bytes / 1000.0);
    if (r.intervalS > 0) {
        refresh += fmt::format(", every {:.2f} s", r.intervalS);
    }
    add(r.linkUp ? refresh : std::string("refresh: the link is down, trying again"),
        Style::kHeader);
    if (const auto& last = history.LastEvent()) {
        add(fmt::format("! at {:.1f} s: {}", last->first, TerminalSafe(last->second)),
            Style::kEvent);
    } else {
        // The line is kept when there is no event, so the titles and rows below do not shift once
        // one arrives.
        add("", Style::kEvent);
    }
    std::string titles = Fit("NAME", c.name) + ' ' + Fit("STATE", c.state) + ' ' +
                         Fit("PRI", 3, true) + ' ' + Fit("CPU%", 5, true) + ' ' +
                         Fit("ACT/s", 6, true) + ' ' + Fit("PRE/s", 6, true) + ' ' +
                         Fit("STACK", c.stack, true) + ' ' + Fit("VERDICT", 11);
    if (c.spark) {
        titles += ' ' + Fit("HISTORY", c.spark);
    }
    add(titles, Style::kTitle);

    const std::vector<const TaskRow*> rows = Sorted(r, state.sort);
    const std::size_t shown = height > 0 ? TaskRowsShown(height) : rows.size();
    // Limits the scroll so that the last page stays full: 30 rows with 18 shown and a scroll of 20
    // start at 12. If all rows fit, the start is 0. state itself is not corrected.
    const std::size_t first = std::min(state.scroll, rows.size() > shown ? rows.size() - shown : 0);
    for (std::size_t i = first; i < rows.size() && i < first + shown; ++i) {
        const TaskRow& t = *rows[i];
        // The name is made safe before Fit measures it, since Fit counts one column per code
        // point.
        const std::string name = t.name ? TerminalSafe(*t.name) : "(no name)";
        std::string line =
            Fit(name, c.name) + ' ' + Fit(c.wide ? t.state : ShortState(t.state), c.state) + ' ' +
            Fit(std::to_string(t.priority), 3, true) + ' ' + Fit(Number(t.cpu, 1), 5, true) + ' ' +
            Fit(Number(t.activationsPerS, 0), 6, true) + ' ' +
            Fit(Number(t.preemptionsPerS, 0), 6, true) + ' ' +
            Fit(StackText(t.stack, c.wide), c.stack, true) + ' ' +
            Fit(t.stack.verdict ? std::string(VerdictName(*t.stack.verdict)) : "-", 11);
        if (c.spark) {
            line += ' ' + Spark(history.Of(t.id), c.spark, unicode);
        }
        // A missing verdict is no alarm; the row keeps the plain style.
        const bool alarm = t.stack.verdict && *t.stack.verdict != StackVerdict::kOk;
        add(line, alarm ? Style::kAlarm : Style::kRow);
    }
    // A kernel that has not started yet (a target halted at reset) has no
    // task list; a refresh that could not read it says so itself.
    const bool unread = std::any_of(r.events.begin(), r.events.end(),
                                    [](const Event& e) { return e.kind == "error"; });
    if (r.linkUp && rows.empty() && !unread) {
        add("(no tasks yet: the kernel has not created any)", Style::kIdle);
    }
    if (r.linkUp) {
        // The last Fit spans the ACT/s, PRE/s, STACK and VERDICT columns with the blanks between
        // them, so the idle sparkline starts under HISTORY. A changed column width has to be
        // followed here.
        std::string idle = Fit("(idle)", c.name) + ' ' + Fit("", c.state) + ' ' + Fit("", 3) + ' ' +
                           Fit(Number(r.idleCpu, 1), 5, true) + ' ' +
                           Fit("", 6 + 1 + 6 + 1 + c.stack + 1 + 11);
        if (c.spark) {
            idle += ' ' + Spark(&history.Idle(), c.spark, unicode);
        }
        add(idle, Style::kIdle);
    }
    if (state.keys) {
        std::string keys = fmt::format("q quit  p pause  s sort:{}  up/down/PgUp/PgDn scroll",
                                       SortKeyName(state.sort));
        // The range counts from 1: a start of 12 with 18 of 30 rows shown reads 13-30/30.
        if (rows.size() > shown) {
            keys += fmt::format("  {}-{}/{}", first + 1, std::min(rows.size(), first + shown),
                                rows.size());
        }
        if (state.paused) {
            keys += "  PAUSED";
        }
        add(keys, Style::kKeys);
    }
    return out;
}

std::string FrameText(const std::vector<Line>& lines) {
    std::string out;
    for (const Line& l : lines) {
        out += l.text;
        out += '\n';
    }
    return out;
}

}  // namespace velto::top
