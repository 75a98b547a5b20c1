// SPDX-License-Identifier: Apache-2.0
// One capture of standard output used again and again, as a plug-in driver
// uses it around every plug-in call: each Finish gives exactly what was
// written since its Begin, and standard output is back in between.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "host/stdout_capture.h"

namespace {

// Through the C library (as a plug-in's printf; what is left in its buffer
// is Finish's to flush), then straight to the descriptor.
void Write(const std::string& viaStdio, const std::string& viaFd) {
    std::fputs(viaStdio.c_str(), stdout);
    if (!viaFd.empty())
        std::fflush(stdout);
    ASSERT_EQ(write(STDOUT_FILENO, viaFd.data(), viaFd.size()), static_cast<ssize_t>(viaFd.size()));
}

TEST(StdoutCapture, EachCaptureGivesOnlyItsOwnText) {
    velto::StdoutCapture capture;
    EXPECT_EQ(capture.Finish(), "");  // before any Begin

    capture.Begin();
    Write("Warning: a long first line\n", "");
    EXPECT_EQ(capture.Finish(), "Warning: a long first line\n");

    // Shorter than the first: nothing of the first one's tail.
    capture.Begin();
    Write("b\n", "c\n");
    EXPECT_EQ(capture.Finish(), "b\nc\n");

    capture.Begin();
    EXPECT_EQ(capture.Finish(), "");

    // Text far beyond any buffer, then a small one again.
    const std::string big(100000, 'x');
    capture.Begin();
    Write(big, "\n");
    EXPECT_EQ(capture.Finish(), big + "\n");
    capture.Begin();
    capture.Begin();  // a second Begin while capturing changes nothing
    Write("d\n", "");
    EXPECT_EQ(capture.Finish(), "d\n");
    EXPECT_EQ(capture.Finish(), "");
}

TEST(StdoutCapture, StandardOutputIsBackBetweenCaptures) {
    // Standard output as a file of this test's own, to see what reaches it.
    std::fflush(stdout);
    std::FILE* seen = std::tmpfile();
    ASSERT_NE(seen, nullptr);
    const int original = dup(STDOUT_FILENO);
    ASSERT_GE(original, 0);
    ASSERT_GE(dup2(fileno(seen), STDOUT_FILENO), 0);
    {
        velto::StdoutCapture capture;
        capture.Begin();
        Write("taken\n", "");
        EXPECT_EQ(capture.Finish(), "taken\n");
        Write("between\n", "");
        capture.Begin();
        Write("taken again\n", "");
        // Dropped with the capture, which gives standard output back.
    }
    Write("after\n", "");
    std::fflush(stdout);
    dup2(original, STDOUT_FILENO);
    close(original);

    std::rewind(seen);
    char buffer[256] = {};
    const size_t n = std::fread(buffer, 1, sizeof buffer - 1, seen);
    std::fclose(seen);
    EXPECT_EQ(std::string(buffer, n), "between\nafter\n");
}

}  // namespace
