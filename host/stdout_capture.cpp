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
    // The text of the last capture was taken: the file starts empty (a
    // truncation only after text, most plug-in calls print nothing).
    std::rewind(file_);
    if (written_ && ftruncate(fileno(file_), 0) != 0) {
        std::fclose(file_);
        file_ = nullptr;
        written_ = false;
        return;
    }
    written_ = false;
    saved_ = dup(STDOUT_FILENO);
    if (saved_ >= 0 && dup2(fileno(file_), STDOUT_FILENO) < 0) {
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
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) {
        text.append(buffer, n);
    }
    written_ = !text.empty();
    return text;
}

}  // namespace velto
