// SPDX-License-Identifier: Apache-2.0
// Captures what is written to standard output (file descriptor 1) while it
// lives, e.g. the diagnostics a plug-in prints, so that they can be sent
// elsewhere. A temporary file, not a pipe, takes the text, so any amount of
// output cannot block the writer.
#ifndef VELTO_HOST_STDOUT_CAPTURE_H
#define VELTO_HOST_STDOUT_CAPTURE_H

#include <cstdio>
#include <string>

namespace velto {

class StdoutCapture {
  public:
    StdoutCapture();   // starts capturing; does nothing if that fails
    ~StdoutCapture();  // restores standard output (text not taken is dropped)
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    // Restores standard output and returns what was written meanwhile.
    std::string Finish();

  private:
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

}  // namespace velto

#endif
