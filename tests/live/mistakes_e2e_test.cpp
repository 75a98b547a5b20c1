// SPDX-License-Identifier: Apache-2.0
// The mistakes a user makes with a dump, each of which once gave a plausible
// table with exit 0 and nothing on standard error: a dump of one build read
// with another's ELF, and a RAM image given at the wrong address. velto must
// say what each means and which input to look at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/live/boot.h"
#include "host/task_check.h"
#include "run_velto.h"

namespace {

using nlohmann::json;

const std::filesystem::path kFirmware = VELTO_FIRMWARE_DIR;

std::string Elf(const std::string& variant) {
    return (kFirmware / (variant + ".elf")).string();
}

// The RAM of a variant halted in task code, as one image of its writable
// segments: (address, file).
std::pair<uint32_t, std::string> DumpRam(const std::string& variant,
                                         const std::filesystem::path& dir) {
    const json truth = json::parse(std::ifstream(kFirmware / (variant + ".json")));
    velto::live::QemuOptions options;
    options.executable = VELTO_QEMU_ARM;
    options.machine = truth["qemu_args"].get<std::vector<std::string>>();
    options.kernel = Elf(variant);
    auto started = velto::live::BootFirmware(options);
    EXPECT_TRUE(started) << started.error().message;
    if (!started)
        return {};
    EXPECT_TRUE(started->target->Resume().ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(velto::live::StepToThreadMode(*started->target));

    auto elf = velto::ElfFile::Open(options.kernel);
    EXPECT_TRUE(elf);
    auto layout = velto::ProgramLayout::Of(*elf);
    EXPECT_TRUE(layout);
    uint32_t lo = UINT32_MAX;
    uint64_t hi = 0;
    for (const velto::ByteRange& r : layout->writable) {
        lo = std::min(lo, r.address);
        hi = std::max(hi, uint64_t{r.address} + r.size);
    }
    std::vector<uint8_t> ram(hi - lo);
    auto read = started->target->Memory().Read(lo, ram);
    EXPECT_TRUE(read && *read == ram.size());
    const std::filesystem::path file = dir / (variant + ".ram");
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(ram.data()), static_cast<std::streamsize>(ram.size()));
    return {lo, file.string()};
}

// What velto gdbserver --stdio says on standard error when gdb asks for the
// threads once and leaves after the reply.
std::string GdbserverLog(const std::string& elf, const std::string& mem) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC) | pipe2(out, O_CLOEXEC), 0);
    const SpawnedVelto velto =
        SpawnVelto({"gdbserver", "--stdio", "--elf", elf, "--mem", mem}, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    const std::string packet = "+$qfThreadInfo#bb";
    EXPECT_EQ(write(in[1], packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    ReadUntil(out[0], "#");  // the reply; then gdb goes
    close(in[1]);
    const std::string log = ReadUntil(velto.err);
    close(out[0]);
    close(velto.err);
    int status = 0;
    EXPECT_EQ(waitpid(velto.pid, &status, 0), velto.pid);
    return log;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

TEST(Mistakes, EachIsSaidWithTheInputToLookAt) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("velto-mistakes-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const auto [address, ram] = DumpRam("cm4f-v42200", dir);
    ASSERT_FALSE(ram.empty());

    struct Case {
        const char* label;
        std::string elf;
        uint32_t at;
        std::vector<std::string> said;  // on standard error
    } cases[] = {
        {"the right ELF", Elf("cm4f-v42200"), address, {}},
        {"a Cortex-M3 ELF with a Cortex-M4F dump",
         Elf("cm3-v42200"),
         address,
         {"task names are empty or unprintable", "the saved PC of",
          "lies outside the program's code", "may not belong to", "cm3-v42200.elf"}},
        {"an older kernel's ELF",
         Elf("cm4f-v38800"),
         address,
         {"the kernel version in memory, 42200", "is not the program's 38800", "may not belong to",
          "cm4f-v38800.elf"}},
        {"the image 16 bytes too low",
         Elf("cm4f-v42200"),
         address - 16,
         {"the kernel version in memory", "task names are empty or unprintable", "\\xcd\\xcd",
          "lies at another address", "--mem " + Hex(address - 16) + "="}},
        {"the image 16 bytes too high",
         Elf("cm4f-v42200"),
         address + 16,
         {"the kernel's task list is empty", "lies at another address",
          "--mem " + Hex(address + 16) + "="}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string mem = Hex(c.at) + "=" + ram;
        const VeltoRun run = RunVelto({"tasks", "--elf", c.elf, "--mem", mem});
        EXPECT_EQ(run.exitCode, 0) << run.err;
        if (c.said.empty()) {
            EXPECT_EQ(run.err, "");
        }
        // The dump server runs the same checks, once, at gdb's first look
        // at the threads.
        const std::string log = GdbserverLog(c.elf, mem);
        EXPECT_EQ(log.find("warning"), c.said.empty() ? std::string::npos : log.find("warning"))
            << log;
        for (const std::string& words : c.said) {
            EXPECT_NE(run.err.find(words), std::string::npos) << words << " in\n" << run.err;
            EXPECT_NE(log.find(words), std::string::npos) << words << " in\n" << log;
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
