// SPDX-License-Identifier: Apache-2.0
// Fuzzes the host's ELF and DWARF loader on mutated ELF files (the seeds are
// small Arm builds with DWARF 2, 4, 5 and type units).
//
// Each input is written to a file and opened as the host opens a program:
// the ELF file, its symbols and types, its loadable segments (and its core
// segments, put together as the target's memory), then the look-ups the
// plug-in makes. Checks: no crash, hang or sanitizer report inside the
// host's code; a file that opens answers every look-up; every region of a
// segment lies inside the 32-bit address space; segments read back.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/require.h"
#include "host/dwarf_symbols.h"
#include "host/elf_file.h"
#include "host/memory.h"

namespace {

constexpr const char* kTypes[] = {"OS_TASK_STRUCT",        "OS_TASK", "OS_GLOBAL_STRUCT",
                                  "struct OS_TASK_STRUCT", "int",     "char"};
constexpr const char* kMembers[] = {"pNext",        "pStack", "Stat", "Priority", "Events",
                                    "pCurrentTask", "pTask",  "Time", "Name"};
constexpr const char* kGlobals[] = {"OS_Global",     "OS_Version", "OS_SwitchAfterISR_CortexM3",
                                    "OS_ChangeTask", "tasks",      "_start",
                                    "OS_pTask"};

const std::string& Path() {
    static const std::string path =
        "/tmp/velto-fuzz-dwarf-" + std::to_string(static_cast<long>(getpid())) + ".elf";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    FILE* file = std::fopen(Path().c_str(), "wb");
    Require(file != nullptr);
    Require(std::fwrite(data, 1, length, file) == length);
    std::fclose(file);

    auto elf = velto::ElfFile::Open(Path());
    if (!elf) {
        return 0;
    }
    (void)elf->Type();
    (void)elf->Machine();
    // The program layer: every byte of a segment reads as the segment that
    // starts lowest among those covering it gives it.
    if (auto segments = velto::LoadSegments(*elf)) {
        velto::ImageMemory memory;
        for (const velto::Region& region : *segments) {
            Require(region.End() <= (uint64_t{1} << 32));
            Require(memory.AddProgram(region).ok());
        }
        for (const velto::Region& region : *segments) {
            std::vector<uint8_t> out(std::min<size_t>(region.Size(), 64));
            Require(*memory.Read(region.address, out) == out.size());
        }
    }
    // Core segments as images (many of them, in any order, with extended
    // numbering): added until the first overlap, then each one added reads
    // back as it is, and a read never runs past known memory.
    if (auto core = velto::CoreSegments(*elf)) {
        velto::ImageMemory memory;
        std::vector<const velto::Region*> added;
        for (const velto::Region& region : *core) {
            Require(region.End() <= (uint64_t{1} << 32));
            const auto status = memory.AddImage(region);
            if (!status) {
                Require(status.error().message.find(" overlaps ") != std::string::npos);
                break;
            }
            added.push_back(&region);
        }
        for (const velto::Region* region : added) {
            std::vector<uint8_t> out(std::min<size_t>(region->Size(), 64) + 1);
            const size_t n = *memory.Read(region->address, out);
            Require(n >= out.size() - 1);
            std::vector<uint8_t> own(out.size() - 1);
            Require(region->ReadAt(0, own).ok());
            Require(std::equal(own.begin(), own.end(), out.begin()));
        }
    }
    auto symbols = velto::DwarfSymbols::Load(*elf);
    if (!symbols) {
        return 0;
    }
    for (const char* global : kGlobals) {
        (void)(*symbols)->Global(global);
    }
    for (const char* type : kTypes) {
        (void)(*symbols)->TypeSize(type);
        for (const char* member : kMembers) {
            (void)(*symbols)->Member(type, member);
        }
    }
    return 0;
}
