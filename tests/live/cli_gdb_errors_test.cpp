// SPDX-License-Identifier: Apache-2.0
// velto tasks/regs --gdb without QEMU: the option's usage errors (exit 2),
// and a GDB server that cannot be reached or cannot serve the kernel's
// memory (exit 1), each as one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture_support.h"
#include "run_velto.h"
#include "tests/gdb/fake_gdb_server.h"

namespace {

TEST(VeltoGdb, ErrorsAreOneLine) {
    const std::string elf = fixture::Path("m3.elf").string();
    const std::string ram = fixture::Path("m3_ram.bin").string();
    fakegdb::RefusingPort refusing;
    const uint16_t closed = refusing.port();
    // A server with the CPU's description but no memory at all.
    fakegdb::Server empty;
    fakegdb::AddCortexMDescription(empty.target());
    const std::string emptyAt = "127.0.0.1:" + std::to_string(empty.port());

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string message;
    } cases[] = {
        {{"tasks", "--elf", elf, "--gdb", "localhost"}, 2, "--gdb: expected HOST:PORT"},
        {{"regs", "--elf", elf, "--gdb", "localhost:99999"}, 2, "1 to 65535"},
        {{"tasks", "--elf", elf, "--gdb", "127.0.0.1:1", "--mem", "0x20000000=" + ram},
         2,
         "--mem excludes --gdb"},
        {{"tasks", "--elf", elf, "--gdb", "127.0.0.1:" + std::to_string(closed)},
         1,
         "127.0.0.1:" + std::to_string(closed)},
        {{"tasks", "--elf", elf, "--gdb", emptyAt}, 1, "cannot read 0x"},
    };
    for (const Case& c : cases) {
        ExpectOneLineError(c.args, c.exitCode, c.message);
    }
}

}  // namespace
