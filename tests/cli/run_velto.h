// Runs the built velto program and collects what it prints and its exit code.
#ifndef VELTO_TESTS_CLI_RUN_VELTO_H
#define VELTO_TESTS_CLI_RUN_VELTO_H

#include <string>
#include <vector>

struct VeltoRun {
    int exitCode = -1;  // 128 + signal when it died of one
    std::string out;
    std::string err;
};

VeltoRun RunVelto(const std::vector<std::string>& args);

#endif
