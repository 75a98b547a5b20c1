// SPDX-License-Identifier: Apache-2.0
#include "cli/top_output.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "cli/stop_signals.h"
#include "cli/top_screen.h"
#include "host/top/refresh_json.h"

namespace velto::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Flushes after each text, because a piped standard output is fully buffered and a reader would
// otherwise get the refreshes late and in lumps. A short write or a failed flush gives false,
// which Show hands to its caller.
bool Write(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() &&
           std::fflush(stdout) == 0;
}

// Sleeps in short steps so that a signal is seen within one.
bool Sleep(Clock::time_point until) {
    // The clock may pass `until` between the test and the subtraction; sleep_for then gets a
    // negative time and returns at once. With 120 ms to go, the sleeps are about 50, 50 and 20 ms.
    while (!stopRequested && Clock::now() < until) {
        std::this_thread::sleep_for(
            std::min<Clock::duration>(until - Clock::now(), std::chrono::milliseconds(50)));
    }
    return !stopRequested;
}

class JsonOutput final : public TopOutput {
  public:
    bool Show(const top::Refresh& refresh) override { return Write(top::RefreshLine(refresh)); }
    bool Wait(Clock::time_point until) override { return Sleep(until); }
};

// Frames one after another, as wide as an 80-column terminal, every task
// shown, a blank line after each.
class TextOutput final : public TopOutput {
  public:
    bool Show(const top::Refresh& refresh) override {
        // The history is kept from frame to frame, while the view state is made afresh each time:
        // no keys are read here that could change it.
        history_.Add(refresh);
        top::ViewState state;
        state.keys = false;
        return Write(
            top::FrameText(top::RenderFrame(refresh, history_, state, 80, 0, LocaleIsUtf8())) +
            "\n");
    }
    bool Wait(Clock::time_point until) override { return Sleep(until); }

  private:
    top::History history_;
};

class ScreenOutput final : public TopOutput {
  public:
    explicit ScreenOutput(std::unique_ptr<Screen> screen) : screen_(std::move(screen)) {}

    bool Show(const top::Refresh& refresh) override {
        history_.Add(refresh);
        // Kept because Wait and Note redraw between refreshes, when no new one is at hand.
        last_ = refresh;
        Draw();
        return true;
    }

    void Note(const std::string& note) override {
        note_ = note;
        Draw();
    }

    bool Wait(Clock::time_point until) override {
        while (!stopRequested) {
            const auto now = Clock::now();
            // A pause suspends the deadline, not the loop: keys still work, and if `until` has
            // passed by the time the pause ends, the next turn returns true.
            if (!state_.paused && now >= until) {
                return true;
            }
            // The cast cuts to whole milliseconds, so one is added: 0.4 ms left would otherwise
            // give 0 and make the loop spin up to the deadline. The cap of 200 ms below lets
            // stopRequested be tested regularly.
            const auto left =
                state_.paused ? std::chrono::milliseconds(200)
                              : std::chrono::duration_cast<std::chrono::milliseconds>(until - now) +
                                    std::chrono::milliseconds(1);
            const Key key = screen_->Read(std::min(left, std::chrono::milliseconds(200)));
            const std::size_t page = top::TaskRowsShown(screen_->height());
            switch (key) {
                case Key::kQuit:
                    return false;
                case Key::kPause:
                    state_.paused = !state_.paused;
                    break;
                case Key::kSort:
                    state_.sort = top::NextSortKey(state_.sort);
                    break;
                case Key::kUp:
                    // scroll is unsigned: taking off at most its own value stops it at 0 instead
                    // of wrapping round. Page up does the same.
                    state_.scroll -= std::min<std::size_t>(state_.scroll, 1);
                    break;
                case Key::kDown:
                    // May go past the end here; the Draw after the switch brings it back.
                    ++state_.scroll;
                    break;
                case Key::kPageUp:
                    state_.scroll -= std::min(state_.scroll, page);
                    break;
                case Key::kPageDown:
                    state_.scroll += page;
                    break;
                case Key::kResize:
                case Key::kNone:
                    break;
            }
            if (key != Key::kNone) {
                Draw();
            }
        }
        return false;
    }

  private:
    void Draw() {
        // Scrolling stops at the last page.
        const std::size_t page = top::TaskRowsShown(screen_->height());
        const std::size_t rows = last_.tasks.size();
        // With 30 tasks and room for 20, scroll is at most 10; when all tasks fit, it is 0.
        state_.scroll = std::min(state_.scroll, rows > page ? rows - page : 0);
        auto lines = top::RenderFrame(last_, history_, state_, screen_->width(), screen_->height(),
                                      screen_->unicode());
        // The lines are rendered anew for each draw, so the note is added once per frame and stays
        // until another replaces it.
        if (!note_.empty() && !lines.empty()) {
            lines.back().text = note_ + "  " + lines.back().text;
        }
        screen_->Draw(lines);
    }

    std::unique_ptr<Screen> screen_;
    top::History history_;
    top::ViewState state_;
    top::Refresh last_;
    std::string note_;
};

}  // namespace

std::unique_ptr<TopOutput> MakeOutput(OutputKind kind) {
    switch (kind) {
        case OutputKind::kJson:
            return std::make_unique<JsonOutput>();
        case OutputKind::kText:
            return std::make_unique<TextOutput>();
        case OutputKind::kScreen:
            break;
    }
    auto screen = Screen::Open();
    if (!screen) {
        return nullptr;
    }
    return std::make_unique<ScreenOutput>(std::move(screen));
}

}  // namespace velto::cli
