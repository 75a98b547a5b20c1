// velto gdbserver --stdio as gdb runs it: on a pipe for each direction,
// which the shell shares with the programs after it, so their flags must
// be as they were when the server has gone; and with standard input or
// output closed, a failure that says which.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "fixture_support.h"

namespace {

struct Spawned {
    pid_t pid = -1;
    int err = -1;  // read end of its standard error
};

// velto gdbserver --stdio on a crash dump, with stdin and stdout as given
// (-1: closed).
Spawned Start(int in, int out) {
    const std::string elf = fixture::Path("m3_fw.elf").string();
    const std::string mem = "0x20000000=" + fixture::Path("m3_ram.bin").string();
    std::vector<std::string> args = {VELTO_CLI_PATH, "gdbserver", "--stdio", "--elf", elf,
                                     "--mem",        mem};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (auto [fd, target] : {std::pair{in, 0}, std::pair{out, 1}}) {
        if (fd < 0)
            posix_spawn_file_actions_addclose(&actions, target);
        else
            posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    Spawned s;
    EXPECT_EQ(posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    s.err = err[0];
    return s;
}

// What fd gives within the time-out, until its end or until it holds want.
std::string ReadUntil(int fd, const std::string& want = {}) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           (want.empty() || got.find(want) == std::string::npos)) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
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
        Spawned s = Start(in, out);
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
        Spawned s = Start(down[0], up[1]);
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

}  // namespace
