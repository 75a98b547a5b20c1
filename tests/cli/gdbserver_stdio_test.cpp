// SPDX-License-Identifier: Apache-2.0
// velto gdbserver --stdio as gdb runs it: on a pipe for each direction,
// which the shell shares with the programs after it, so their flags must
// be as they were when the server has gone; and with standard input or
// output closed, a failure that says which.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixture_support.h"
#include "run_velto.h"

namespace {

// velto gdbserver --stdio on a crash dump, with stdin and stdout as given
// (-1: closed).
SpawnedVelto Start(int in, int out) {
    const std::string elf = fixture::Path("m3_fw.elf").string();
    const std::string mem = "0x20000000=" + fixture::Path("m3_ram.bin").string();
    return SpawnVelto({"gdbserver", "--stdio", "--elf", elf, "--mem", mem}, in, out);
}

// Its exit status, waiting up to 20 s (then it is killed: -1).
int Wait(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

TEST(GdbserverStdio, ClosedStandardInputOrOutputFailsAndSaysWhich) {
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (auto [in, out, words] : {std::tuple{-1, null, "standard input is closed"},
                                  std::tuple{null, -1, "standard output is closed"}}) {
        SpawnedVelto s = Start(in, out);
        const std::string err = ReadUntil(s.err);
        EXPECT_EQ(Wait(s.pid), 1) << err;
        EXPECT_NE(err.find(words), std::string::npos) << err;
        close(s.err);
    }
    close(null);
}

// The pipes' flags belong to the open files that the shell and the next
// program share: after the session (gdb leaves, or the server is told to
// stop) they are as they were, blocking.
TEST(GdbserverStdio, LeavesTheSharedPipesAsTheyWere) {
    for (bool terminate : {false, true}) {
        int down[2];
        int up[2];
        ASSERT_EQ(pipe2(down, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
        SpawnedVelto s = Start(down[0], up[1]);
        // A packet and its reply: the server serves the pipes.
        ASSERT_EQ(write(down[1], "$?#3f", 5), 5);
        const std::string reply = ReadUntil(up[0], "#");
        EXPECT_EQ(reply.substr(0, 2), "+$") << reply;
        ASSERT_EQ(write(down[1], "+", 1), 1);
        if (terminate)
            kill(s.pid, SIGTERM);
        else
            close(down[1]);  // gdb leaves
        EXPECT_EQ(Wait(s.pid), 0) << ReadUntil(s.err);
        for (int fd : {down[0], up[1]})
            EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << "terminate " << terminate;
        for (int fd : {down[0], up[0], up[1], s.err})
            close(fd);
        if (terminate)
            close(down[1]);
    }
}

// A crash dump does not run: gdb's detach is not told as a target that
// goes on.
TEST(GdbserverStdio, DetachFromADumpIsNotAResume) {
    int down[2];
    int up[2];
    ASSERT_EQ(pipe2(down, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
    SpawnedVelto s = Start(down[0], up[1]);
    ASSERT_EQ(write(down[1], "$D#44", 5), 5);
    EXPECT_EQ(ReadUntil(up[0], "OK#9a"), "+$OK#9a");
    ASSERT_EQ(write(down[1], "+", 1), 1);
    close(down[1]);
    EXPECT_EQ(Wait(s.pid), 0);
    const std::string err = ReadUntil(s.err);
    EXPECT_NE(err.find("gdb detached from the crash dump"), std::string::npos) << err;
    EXPECT_EQ(err.find("resumes"), std::string::npos) << err;
    for (int fd : {down[0], up[0], up[1], s.err})
        close(fd);
}

}  // namespace
