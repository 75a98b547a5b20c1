#include "host/task_check.h"

#include <fmt/format.h>
#include <gelf.h>

#include <algorithm>
#include <array>
#include <map>

namespace velto {
namespace {

constexpr size_t kSampleBytes = 64;

bool Inside(const std::vector<ByteRange>& ranges, uint32_t address) {
    return std::any_of(ranges.begin(), ranges.end(), [&](const ByteRange& r) {
        return address >= r.address && uint64_t{address} < uint64_t{r.address} + r.size;
    });
}

}  // namespace

Result<ProgramLayout> ProgramLayout::Of(const ElfFile& elf) {
    auto headers = elf.ProgramHeaders();
    if (!headers) {
        return headers.error();
    }
    ProgramLayout layout;
    layout.name = elf.Name();
    for (const ProgramHeader& header : *headers) {
        if (header.type != PT_LOAD || header.memsz == 0 || header.vaddr > UINT32_MAX) {
            continue;
        }
        const uint64_t size = std::min<uint64_t>(header.memsz, (uint64_t{1} << 32) - header.vaddr);
        const ByteRange range{static_cast<uint32_t>(header.vaddr),
                              static_cast<uint32_t>(std::min<uint64_t>(size, 0xFFFFFFFFu))};
        if ((header.flags & PF_W) != 0) {
            layout.writable.push_back(range);
            continue;
        }
        layout.readOnly.push_back(range);
        const auto bytes = elf.Contents(header);
        const uint64_t n = std::min<uint64_t>({header.filesz, kSampleBytes, size});
        if (n > 0 && bytes) {
            std::vector<uint8_t> sample(static_cast<size_t>(n));
            if (auto read = bytes->ReadAt(0, std::as_writable_bytes(std::span(sample))); !read) {
                return read.error();
            }
            layout.samples.emplace_back(range.address, std::move(sample));
        }
    }
    return layout;
}

std::vector<std::string> TaskCheck::Check(const Snapshot& snapshot, MemorySource& memory) {
    std::vector<std::string> out;
    std::map<uint32_t, int> seen;
    for (const TaskView& task : snapshot.tasks) {
        if (++seen[task.id] == 2 && Once("repeat")) {
            out.push_back(fmt::format(
                "the task list comes back to task 0x{:08X}: it is looped or damaged, and the "
                "tasks from there on are repeats",
                task.id));
        }
        std::array<uint8_t, 4> word{};
        auto read = memory.Read(task.id, word);
        if (read && *read < word.size() && Once("unreadable")) {
            out.push_back(fmt::format(
                "task 0x{:08X} lies outside the target's readable memory: the task list runs "
                "into memory that is not there (a damaged list, or a dump at another address "
                "than the RAM it holds)",
                task.id));
        } else if (Inside(layout_.readOnly, task.id) && Once("read-only")) {
            out.push_back(fmt::format(
                "task 0x{:08X} lies in the program's code or constants, where no task can be: "
                "the RAM or the program is not the one the target ran",
                task.id));
        }
    }
    const bool named = std::any_of(snapshot.tasks.begin(), snapshot.tasks.end(),
                                   [](const TaskView& t) { return t.name.has_value(); });
    if (snapshot.tasks.size() >= 2 && !named && Once("names")) {
        out.push_back("no task has a readable name: the RAM may not be the one the target ran");
    }
    return out;
}

std::vector<std::string> TaskCheck::CheckContents(MemorySource& memory) {
    std::vector<std::string> out;
    for (const auto& [address, bytes] : layout_.samples) {
        std::vector<uint8_t> target(bytes.size());
        auto read = memory.Read(address, target);
        if (!read || *read != target.size())
            continue;  // not readable there: nothing to compare
        if (target != bytes && Once("contents")) {
            out.push_back(fmt::format(
                "the target's memory at 0x{:08X} differs from '{}': the target runs another "
                "build than this program, and what is shown may be wrong",
                address, layout_.name));
        }
    }
    return out;
}

}  // namespace velto
