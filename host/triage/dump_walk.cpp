// SPDX-License-Identifier: Apache-2.0
#include "host/triage/dump_walk.h"
#include "host/file_error.h"

#include <system_error>

namespace velto::triage {
namespace fs = std::filesystem;

namespace {

std::string CannotRead(const std::string& path, const std::error_code& ec) {
    return FileError("read", path, ec);
}

// The kind of a file that is not a regular one, for its line.
std::string KindOf(fs::file_type type) {
    switch (type) {
        case fs::file_type::fifo:
            return "a FIFO";
        case fs::file_type::block:
        case fs::file_type::character:
            return "a device";
        case fs::file_type::socket:
            return "a socket";
        default:
            return "not a regular file";
    }
}

}  // namespace

// Walks depth first with a stack of open iterators instead of recursion: each call hands out one
// path, and folders_ keeps the place until the next call. A new input is taken only when the stack
// is empty, so a folder is finished before the input after it starts.
std::optional<std::string> DumpWalk::Next() {
    for (;;) {
        while (!folders_.empty()) {
            fs::directory_iterator& at = folders_.back();
            if (at == fs::directory_iterator()) {
                folders_.pop_back();
                continue;
            }
            const std::string path = at->path().string();
            std::error_code ec;
            // The entry's own type, links not followed, decides whether to go down, so a link to a
            // folder comes out as a path and cannot send the walk round in circles. Path and type
            // are taken before the increment, which moves the iterator off this entry.
            const fs::file_status own = at->symlink_status(ec);
            at.increment(ec);
            if (ec) {
                // The folder cannot be listed further: said, and the walk
                // goes on with the folders around it.
                errors_.push_back(CannotRead(path, ec));
                folders_.pop_back();
            }
            if (own.type() == fs::file_type::directory) {
                std::error_code open;
                fs::directory_iterator inner(path, open);
                if (open) {
                    errors_.push_back(CannotRead(path, open));
                    return path;  // its own line says it cannot be read
                }
                // This may move the vector's elements, so the reference at is dead afterwards; the
                // next round takes back() afresh.
                folders_.push_back(std::move(inner));
                continue;
            }
            return path;
        }
        if (next_ == inputs_.size()) {
            return std::nullopt;
        }
        const std::string& input = inputs_[next_++];
        std::error_code ec;
        // is_directory looks at a link's target, so an input that is a link to a folder is walked,
        // unlike such a link found inside a folder.
        if (!fs::is_directory(input, ec)) {
            return input;  // a missing file is that dump's error line
        }
        fs::directory_iterator folder(input, ec);
        if (ec) {
            errors_.push_back(CannotRead(input, ec));
            return input;
        }
        folders_.push_back(std::move(folder));
    }
}

std::optional<NotADump> WhyNotADump(const std::string& path) {
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(path, ec);
    if (ec) {
        return std::nullopt;  // a missing file: its reading says so
    }
    const bool link = own.type() == fs::file_type::symlink;
    const fs::file_status target = link ? fs::status(path, ec) : own;
    if (link && ec) {
        if (ec == std::errc::too_many_symbolic_link_levels) {
            return NotADump{"a loop of symbolic links"};
        }
        return NotADump{"a symbolic link to nothing (" + ec.message() + ")"};
    }
    switch (target.type()) {
        case fs::file_type::regular:
            return std::nullopt;
        case fs::file_type::directory: {
            if (link) {
                // Not followed: a link back up would walk for ever.
                const fs::path to = fs::canonical(path, ec);
                const fs::path from = fs::canonical(fs::path(path).parent_path(), ec);
                // The target lies above the link when its path is a leading part of the path of
                // the folder holding the link. For a link in /d/a to /d, the components of /d run
                // out first: a loop. For one to /d/b, b differs from a.
                const auto [mismatch, rest] =
                    std::mismatch(to.begin(), to.end(), from.begin(), from.end());
                return NotADump{mismatch == to.end()
                                    ? "a symbolic link to a folder above it (a loop)"
                                    : "a symbolic link to a folder, not followed"};
            }
            // Opened only to learn whether it can be listed; both outcomes set the error flag.
            fs::directory_iterator folder(path, ec);
            return NotADump{ec ? "cannot read the folder: " + ec.message()
                               : std::string("a folder, not a dump"),
                            true};
        }
        default:
            return NotADump{KindOf(target.type()) + ", not a dump" +
                            (link ? " (through a symbolic link)" : "")};
    }
}

}  // namespace velto::triage
