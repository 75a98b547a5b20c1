// SPDX-License-Identifier: Apache-2.0
#include "run_velto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

// Starts the built velto as a child process in two ways. RunVelto waits for its end and returns
// the exit code with both outputs, gathered in temporary files; ExpectOneLineError checks a
// failure on top of that. SpawnVelto returns at once, and its caller reads the standard error pipe
// with ReadUntil, waits for the pid and closes the descriptor.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

VeltoRun RunVelto(const std::vector<std::string>& args) {
    char outPath[] = "/tmp/velto-out-XXXXXX";
    char errPath[] = "/tmp/velto-err-XXXXXX";
    // mkstemp writes the name into the array. Files, unlike pipes, cannot fill up and block the
    // child while the parent sits in waitpid.
    const int out = mkstemp(outPath);
    const int err = mkstemp(errPath);
    VeltoRun run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out, STDOUT_FILENO);
        dup2(err, STDERR_FILENO);
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, STDIN_FILENO);
        // Every run is bounded: a velto that hangs (on a FIFO, say) dies
        // of SIGALRM and the test fails on its exit code.
        alarm(60);
        std::vector<char*> argv{const_cast<char*>(VELTO_CLI_PATH)};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(VELTO_CLI_PATH, argv.data());
        // Reached only when execv failed. _exit leaves out the exit handlers and buffered output
        // copied from the test process.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    close(out);
    close(err);
    run.out = Slurp(outPath);
    run.err = Slurp(errPath);
    unlink(outPath);
    unlink(errPath);
    return run;
}

void ExpectOneLineError(const std::vector<std::string>& args, int exitCode,
                        const std::string& message) {
    std::string joined;
    for (const auto& arg : args) {
        joined += arg + " ";
    }
    SCOPED_TRACE(joined);
    const VeltoRun run = RunVelto(args);
    EXPECT_EQ(run.exitCode, exitCode) << run.err;
    EXPECT_EQ(run.out, "");
    // rfind from position 0 matches only at the start of the text.
    EXPECT_EQ(run.err.rfind("velto: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
}

// What fd gives within the time-out, until its end or until it holds want.
std::string ReadUntil(int fd, const std::string& want) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline &&
           (want.empty() || got.find(want) == std::string::npos)) {
        pollfd p{fd, POLLIN, 0};
        // Waits in steps of 200 ms, so the deadline is checked again even when nothing arrives.
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        // Bytes that follow want in the same read are kept too.
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

SpawnedVelto SpawnVelto(const std::vector<std::string>& args, int in, int out) {
    std::vector<std::string> all = {VELTO_CLI_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers go into the strings of all, which must not change from here on.
    for (auto& a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int err[2];
    // Both ends close on exec; the child keeps only the copy made on descriptor 2.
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
    SpawnedVelto s;
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end still open, reading would not see the end after the child has
    // gone.
    close(err[1]);
    s.pid = pid;
    s.err = err[0];
    return s;
}
