// SPDX-License-Identifier: Apache-2.0
// Captures what is written to standard output (file descriptor 1) between
// Begin and Finish, e.g. the diagnostics a plug-in prints, so that they can
// be sent elsewhere. A temporary file, not a pipe, takes the text, so any
// amount of output cannot block the writer; it is opened at the first
// capture and rewound for each next one, so that a capture around every
// call of a plug-in costs no file of its own.
#ifndef VELTO_HOST_STDOUT_CAPTURE_H
#define VELTO_HOST_STDOUT_CAPTURE_H

#include <cstdio>
#include <string>

namespace velto {

class StdoutCapture {
  public:
    StdoutCapture() = default;
    ~StdoutCapture();  // restores standard output (text not taken is dropped)
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Starts capturing; does nothing if that fails or a capture is running.
    void Begin();
    // Restores standard output and returns what was written since Begin
    // ("" when nothing was captured).
    std::string Finish();

  private:
    std::FILE* file_ = nullptr;  // open from the first Begin on
    int saved_ = -1;             // standard output while capturing, else -1
    bool written_ = false;       // the file holds text of the last capture
};

}  // namespace velto

#endif
