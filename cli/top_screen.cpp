// SPDX-License-Identifier: Apache-2.0
#include "cli/top_screen.h"

#include <curses.h>
#include <langinfo.h>
#include <termios.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace velto::cli {
namespace {

short Pair(top::Style style) {
    switch (style) {
        case top::Style::kEvent:
            return 1;
        case top::Style::kAlarm:
            return 2;
        case top::Style::kTitle:
            return 3;
        default:
            return 0;
    }
}

// What puts the terminal back after a crash (a fault, an abort), which the
// loop never sees: the terminal's modes as they were, and its sequences
// to leave the alternate screen and show the cursor, written by a handler
// that may only call what is safe in one.
struct CrashRestore {
    termios modes{};
    bool haveModes = false;
    char sequence[128] = {};
    std::size_t length = 0;
};
CrashRestore crashRestore;

void Append(const char* capability) {
    char* text = tigetstr(const_cast<char*>(capability));
    if (text == nullptr || text == reinterpret_cast<char*>(-1))
        return;
    const std::size_t n = std::strlen(text);
    if (crashRestore.length + n < sizeof crashRestore.sequence) {
        std::memcpy(crashRestore.sequence + crashRestore.length, text, n);
        crashRestore.length += n;
    }
}

void OnCrash(int signal) {
    if (crashRestore.length > 0)
        (void)!::write(STDOUT_FILENO, crashRestore.sequence, crashRestore.length);
    if (crashRestore.haveModes)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &crashRestore.modes);
    ::raise(signal);  // the default action, restored as the handler ran
}

void RestoreOnCrash() {
    Append("rmcup");
    Append("cnorm");
    Append("sgr0");
    struct sigaction action {};
    action.sa_handler = OnCrash;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT})
        sigaction(signal, &action, nullptr);
}

}  // namespace

bool LocaleIsUtf8() {
    // The character type only: numbers stay as the C locale writes them.
    std::setlocale(LC_CTYPE, "");
    // Reads the codeset of the current locale, so the setlocale call has to come first.
    const char* codeset = nl_langinfo(CODESET);
    return codeset != nullptr && std::strcmp(codeset, "UTF-8") == 0;
}

std::unique_ptr<Screen> Screen::Open() {
    const bool unicode = LocaleIsUtf8();  // before ncurses starts, for its wide characters
    crashRestore.haveModes = ::tcgetattr(STDIN_FILENO, &crashRestore.modes) == 0;
    // newterm, unlike initscr, returns when the terminal cannot be used.
    SCREEN* terminal = newterm(nullptr, stdout, stdin);
    if (terminal == nullptr) {
        return nullptr;
    }
    set_term(terminal);
    std::unique_ptr<Screen> screen(new Screen());
    screen->terminal_ = terminal;
    screen->unicode_ = unicode;
    cbreak();  // Ctrl-C stays a signal, which the loop handles
    noecho();
    keypad(stdscr, TRUE);
    curs_set(0);
    const char* noColor = std::getenv("NO_COLOR");
    if ((noColor == nullptr || *noColor == '\0') && has_colors()) {
        start_color();
        use_default_colors();
        init_pair(1, COLOR_YELLOW, -1);
        init_pair(2, COLOR_RED, -1);
        init_pair(3, COLOR_CYAN, -1);
        screen->colour_ = true;
    }
    RestoreOnCrash();
    return screen;
}

Screen::~Screen() {
    curs_set(1);
    // Leaves curses mode before the SCREEN it uses is freed.
    endwin();
    delscreen(static_cast<SCREEN*>(terminal_));
}

int Screen::width() const {
    return COLS;
}

int Screen::height() const {
    return LINES;
}

void Screen::Draw(const std::vector<top::Line>& lines) {
    erase();
    for (int y = 0; y < LINES && y < static_cast<int>(lines.size()); ++y) {
        const top::Line& line = lines[static_cast<std::size_t>(y)];
        attr_t attrs = A_NORMAL;
        if (line.style == top::Style::kTitle || line.style == top::Style::kKeys) {
            attrs |= A_REVERSE;
        }
        if (line.style == top::Style::kHeader) {
            attrs |= A_BOLD;
        }
        if (colour_ && Pair(line.style) != 0) {
            attrs |= COLOR_PAIR(Pair(line.style));
        }
        attron(attrs);
        mvaddnstr(y, 0, line.text.c_str(), static_cast<int>(line.text.size()));
        if (line.style == top::Style::kTitle || line.style == top::Style::kKeys) {
            // The reversed bar spans the screen.
            for (int x = getcurx(stdscr); x < COLS; ++x) {
                addch(' ');
            }
        }
        attroff(attrs);
    }
    refresh();
}

// A timeout makes getch return ERR, which falls to kNone just like an unbound key.
Key Screen::Read(std::chrono::milliseconds wait) {
    wtimeout(stdscr, static_cast<int>(wait.count()));
    const int c = getch();
    switch (c) {
        case 'q':
        case 'Q':
            return Key::kQuit;
        case 'p':
        case 'P':
        case ' ':
            return Key::kPause;
        case 's':
        case 'S':
            return Key::kSort;
        case KEY_UP:
            return Key::kUp;
        case KEY_DOWN:
            return Key::kDown;
        case KEY_PPAGE:
            return Key::kPageUp;
        case KEY_NPAGE:
            return Key::kPageDown;
        case KEY_RESIZE:
            return Key::kResize;
        default:
            return Key::kNone;
    }
}

}  // namespace velto::cli
