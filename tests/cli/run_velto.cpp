#include "run_velto.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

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
    EXPECT_EQ(run.err.rfind("velto: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
}
