// SPDX-License-Identifier: Apache-2.0
// velto top's full-screen terminal (ncurses): draws the frames, reads the
// keys, and gives the terminal back as it found it when it is closed,
// however velto top ends (the signals that end it are handled by its loop,
// which closes the screen on the way out).
#ifndef VELTO_CLI_TOP_SCREEN_H
#define VELTO_CLI_TOP_SCREEN_H

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "host/top/view.h"

namespace velto::cli {

enum class Key { kNone, kQuit, kPause, kSort, kUp, kDown, kPageUp, kPageDown, kResize };

class Screen {
  public:
    // Takes over the terminal; colour unless NO_COLOR is set or the
    // terminal has none.
    static std::unique_ptr<Screen> Open();
    ~Screen();
    Screen(const Screen&) = delete;
    Screen& operator=(const Screen&) = delete;

    int width() const;
    int height() const;
    bool unicode() const { return unicode_; }
    void Draw(const std::vector<top::Line>& lines);
    // The next key, waiting at most wait.
    Key Read(std::chrono::milliseconds wait);

  private:
    Screen() = default;
    void* terminal_ = nullptr;  // ncurses' SCREEN
    bool colour_ = false;
    bool unicode_ = false;
};

// Block characters are drawn only where the locale's character type is
// UTF-8 (taken from the environment).
bool LocaleIsUtf8();

}  // namespace velto::cli

#endif
