// SPDX-License-Identifier: Apache-2.0
// Runs the built velto program and collects what it prints and its exit code.
#ifndef VELTO_TESTS_CLI_RUN_VELTO_H
#define VELTO_TESTS_CLI_RUN_VELTO_H

#include <string>
#include <vector>

struct VeltoRun {
    int exitCode = -1;  // 128 + signal when it died of one (SIGALRM after 60 s)
    std::string out;
    std::string err;
};

VeltoRun RunVelto(const std::vector<std::string>& args);

// Runs velto with args and expects a failure with exitCode: nothing on
// standard output, one line "velto: ..." on standard error that contains
// message. Failures name the arguments.
void ExpectOneLineError(const std::vector<std::string>& args, int exitCode,
                        const std::string& message);

// velto with args, its standard input and output on the descriptors given
// (-1: closed) and its standard error on a pipe; not waited for.
struct SpawnedVelto {
    int pid = -1;
    int err = -1;  // read end of its standard error
};
SpawnedVelto SpawnVelto(const std::vector<std::string>& args, int in, int out);

// What fd gives within 20 s, until its end or until it holds want.
std::string ReadUntil(int fd, const std::string& want = {});

#endif
