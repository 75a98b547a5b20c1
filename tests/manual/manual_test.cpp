// SPDX-License-Identifier: Apache-2.0
// Every command that velto --help lists has a manual page of its own below
// its options, --version names the release, and man velto shows a manual
// page made of the same texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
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

// What a shell command prints on standard output (its standard error too
// with 2>&1 in it).
std::string Output(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[4096];
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The page that velto --manual-page writes (what the package installs), as
// man shows it on an 80-column terminal: the sections of a manual page, one
// subsection per command under COMMANDS, the release's date and version in
// its footer, no line wider than the terminal, no warning from groff, and
// the help's headings turned into the page's own.
TEST(Manual, ManPageIsAPageOfItsOwn) {
    const VeltoRun run = RunVelto({"--manual-page"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string file = testing::TempDir() + "velto.1";
    std::ofstream(file) << run.out;
    ASSERT_NE(std::string(VELTO_RELEASE_DATE), "");
    EXPECT_EQ(
        run.out.rfind(".TH VELTO 1 \"" VELTO_RELEASE_DATE "\" \"velto " VELTO_VERSION "\"", 0), 0u)
        << run.out.substr(0, 80);
    EXPECT_EQ(Output("groff -man -ww -z '" + file + "' 2>&1"), "");

    const std::string shown = Output("MANWIDTH=80 man -l '" + file + "' 2>/dev/null");
    std::vector<std::string> lines;
    std::istringstream in(shown);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_GT(lines.size(), 100u) << shown;
    std::vector<std::string> sections;
    for (const std::string& line : lines) {
        EXPECT_LE(line.size(), 80u) << line;
        if (!line.empty() && line[0] != ' ')
            sections.push_back(line);
    }
    EXPECT_EQ(lines.back().find(VELTO_RELEASE_DATE) != std::string::npos &&
                  lines.back().find("velto " VELTO_VERSION) != std::string::npos,
              true)
        << lines.back();
    sections.erase(sections.begin());  // the header
    sections.pop_back();               // the footer
    EXPECT_EQ(sections, (std::vector<std::string>{"NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS",
                                                  "EXIT STATUS", "FILES", "EXAMPLES", "SEE ALSO"}));
    for (const std::string& command : Commands(RunVelto({"--help"}).out)) {
        const std::string heading = "   velto " + command;
        // Its subsection under COMMANDS and under EXAMPLES (and one under
        // EXIT STATUS where its codes are its own).
        int count = 0;
        for (const std::string& line : lines)
            count += line == heading;
        EXPECT_GE(count, 2) << command;
    }
    for (const char* help : {"Description:", "Examples:", "Exit status:", "Options:", "Usage:"})
        EXPECT_EQ(shown.find(help), std::string::npos) << help << " left from the help";
}

}  // namespace
