// SPDX-License-Identifier: Apache-2.0
// Every command that velto --help lists has a manual page of its own below
// its options, and --version names the release.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "run_velto.h"

namespace {

// The names under "Subcommands:" of velto --help.
std::vector<std::string> Commands(const std::string& help) {
    std::vector<std::string> names;
    std::istringstream lines(help);
    std::string line;
    bool inList = false;
    while (std::getline(lines, line)) {
        if (line == "Subcommands:") {
            inList = true;
        } else if (inList && line.rfind("  ", 0) == 0 && line.size() > 2 && line[2] != ' ') {
            names.push_back(line.substr(2, line.find(' ', 2) - 2));
        } else if (inList && line.rfind("   ", 0) == 0) {
            continue;  // a description's next line
        } else if (inList) {
            break;
        }
    }
    return names;
}

TEST(Manual, EveryCommandHasItsPage) {
    const VeltoRun top = RunVelto({"--help"});
    ASSERT_EQ(top.exitCode, 0) << top.err;
    EXPECT_NE(top.out.find("Exit status:"), std::string::npos) << top.out;
    const std::vector<std::string> commands = Commands(top.out);
    EXPECT_GE(commands.size(), 3u) << top.out;
    for (const std::string& command : commands) {
        const VeltoRun run = RunVelto({command, "--help"});
        EXPECT_EQ(run.exitCode, 0) << command;
        for (const char* section : {"Description:", "Examples:", "Exit status:"}) {
            EXPECT_NE(run.out.find(section), std::string::npos) << command << " lacks " << section;
        }
        EXPECT_NE(run.out.find("velto " + command + " "), std::string::npos)
            << command << ": no example runs it";
    }
}

// The manual page takes the help as it is printed, at its left margin: an
// 80-column terminal shows both without a broken line.
TEST(Manual, EveryPageFitsEightyColumns) {
    std::vector<std::vector<std::string>> pages = {{"--help"}};
    for (const std::string& command : Commands(RunVelto({"--help"}).out))
        pages.push_back({command, "--help"});
    for (const auto& page : pages) {
        const VeltoRun run = RunVelto(page);
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 80u) << page[0] << ": " << line;
    }
}

TEST(Manual, VersionNamesTheRelease) {
    const VeltoRun run = RunVelto({"--version"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, std::string("velto ") + VELTO_VERSION + "\n");
}

}  // namespace
