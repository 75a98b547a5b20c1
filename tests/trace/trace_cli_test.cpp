// SPDX-License-Identifier: Apache-2.0
// velto trace's command line: what does not go together, and inputs and
// outputs it cannot use, each one line on standard error with its exit
// code; nothing half-written where a path is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "run_velto.h"

namespace {

namespace fs = std::filesystem;

TEST(TraceCli, MistakesAreOneLineEach) {
    const std::string samples = VELTO_SAMPLES_DIR;
    const std::string elf = samples + "/velto-sample.elf";
    const std::string ram = "0x20000000=" + samples + "/velto-sample-ram.bin";
    const fs::path dir =
        fs::temp_directory_path() / ("velto-trace-cli-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "mine.ctf");
    std::ofstream(dir / "mine.ctf" / "notes.txt") << "keep";
    std::ofstream(dir / "empty.vtr") << "";
    const std::string vtr = (dir / "empty.vtr").string();
    struct Case {
        std::vector<std::string> args;
        int exit;
        const char* says;
    } cases[] = {
        {{"trace", "--elf", elf}, 2, "give one input"},
        {{"trace", "--elf", elf, "--mem", ram, "--gdb", "127.0.0.1:1"}, 2, "give one input"},
        {{"trace", "--mem", ram}, 2, "--elf FILE"},
        {{"trace", "--elf", elf, "--mem", ram, "--duration", "2"}, 2, "--duration"},
        {{"trace", "--elf", elf, "--mem", ram, "--out", (dir / "t.txt").string()},
         2,
         ".vtr, .json, .ctf or .html"},
        {{"trace", "--elf", elf, "--mem", ram, "--out", (dir / "mine.ctf").string()},
         2,
         "not replaced"},
        {{"trace", "--in", vtr, "--out", vtr}, 2, "is the --in file"},
        {{"trace", "--in", vtr}, 1, "not a velto trace"},
        {{"trace", "--elf", elf, "--mem", ram}, 1, "no trace recorder"},
    };
    for (const Case& c : cases) {
        ExpectOneLineError(c.args, c.exit, c.says);
    }
    EXPECT_TRUE(fs::exists(dir / "mine.ctf" / "notes.txt"));
    fs::remove_all(dir);
}

}  // namespace
