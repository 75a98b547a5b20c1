// SPDX-License-Identifier: Apache-2.0
#include "host/stdout_capture.h"

#include <unistd.h>

namespace velto {

void StdoutCapture::Begin() {
    if (saved_ >= 0) {
        return;
    }
    std::fflush(stdout);
    if (file_ == nullptr) {
        file_ = std::tmpfile();
        if (file_ == nullptr) {
            return;
        }
    }
    // The file is used through its descriptor only. The text of the last
    // capture was taken: the file starts empty again (emptied only after
    // text, since most plug-in calls print nothing).
    const int fd = fileno(file_);
    if (written_ && (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)) {
        std::fclose(file_);
        file_ = nullptr;
        written_ = false;
        return;
    }
    written_ = false;
    saved_ = dup(STDOUT_FILENO);
    if (saved_ >= 0 && dup2(fd, STDOUT_FILENO) < 0) {
        close(saved_);
        saved_ = -1;
    }
}

StdoutCapture::~StdoutCapture() {
    Finish();
    if (file_ != nullptr) {
        std::fclose(file_);
    }
}

std::string StdoutCapture::Finish() {
    if (saved_ < 0) {
        return {};
    }
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    saved_ = -1;
    // What was written ends where the descriptor's offset is: nothing to
    // read back after a call that printed nothing.
    const int fd = fileno(file_);
    const off_t end = lseek(fd, 0, SEEK_CUR);
    std::string text;
    char buffer[4096];
    for (off_t at = 0; at < end;) {
        const ssize_t n = pread(fd, buffer, sizeof buffer, at);
        if (n <= 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
        at += n;
    }
    written_ = end != 0;
    return text;
}

}  // namespace velto
