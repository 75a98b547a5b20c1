// SPDX-License-Identifier: Apache-2.0
#include "host/task_record.h"

#include <array>
#include <span>

#include "plugin/le_word.h"

namespace velto {
namespace {

// The members the plug-in reads of every task record.
constexpr std::array<const char*, 14> kReadMembers = {
    "pNext", "pStack",         "Timeout",        "Stat",      "Priority",  "Events",    "EventMask",
    "Name",  "NumActivations", "NumPreemptions", "StackSize", "pStackBot", "ExecTotal", "Load"};

// Reads [address, address + size) (size at most 4): the word, or none when
// the bytes are not all there.
Result<std::optional<uint32_t>> ReadWord(Target& target, uint32_t address, uint32_t size) {
    // Starts at zero so that a member shorter than four bytes gets zero high bytes: the single
    // byte 0x05 becomes the word 0x00000005.
    std::array<uint8_t, 4> bytes{};
    auto read = target.Memory().Read(address, std::span(bytes).first(size));
    if (!read) {
        return read.error();
    }
    // A short read is an answer about the memory, not a failed link, so it gives none and the
    // caller can go on.
    if (*read != size) {
        return std::optional<uint32_t>();
    }
    return std::optional<uint32_t>(LE_Word(bytes.data()));
}

}  // namespace

TaskType TaskTypeOf(const SymbolSource& symbols) {
    if (const auto size = symbols.TypeSize("OS_TASK_STRUCT"); size && *size != 0) {
        return {"OS_TASK_STRUCT", *size};
    }
    return {"OS_TASK", symbols.TypeSize("OS_TASK").value_or(0)};
}

Result<std::optional<uint32_t>> ReadTaskMember(uint32_t record, const TaskType& type,
                                               const char* member, Target& target) {
    const auto extent = target.Symbols().Member(type.name, member);
    // A member wider than four bytes gives none here rather than a cut-off value, while
    // TaskRecordReadable still probes its first four bytes.
    if (!extent || extent->size == 0 || extent->size > 4) {
        return std::optional<uint32_t>();
    }
    return ReadWord(target, record + extent->value, extent->size);
}

Result<bool> TaskRecordReadable(uint32_t record, const TaskType& type, Target& target) {
    // Members the program does not describe are skipped, so a type with none of them counts as
    // readable without a single read.
    for (const char* member : kReadMembers) {
        const auto extent = target.Symbols().Member(type.name, member);
        if (!extent || extent->size == 0) {
            continue;
        }
        // The plug-in reads at most 4 bytes of a member.
        auto word = ReadWord(target, record + extent->value, std::min<uint32_t>(extent->size, 4));
        if (!word) {
            return word.error();
        }
        if (!*word) {
            return false;
        }
    }
    return true;
}

Result<std::optional<uint32_t>> NextTaskLink(uint32_t record, const TaskType& type,
                                             Target& target) {
    const auto extent = target.Symbols().Member(type.name, "pNext");
    const uint32_t offset = extent && extent->size != 0 ? extent->value : 0;
    auto word = ReadWord(target, record + offset, 4);
    // Passes on a link failure and an unreadable link alike; past this point both layers hold a
    // value.
    if (!word || !*word) {
        return word;
    }
    const uint32_t link = **word;
    // A link of 0x20000101 leads to 0x20000100. All ones is kept whole, because clearing its bit 0
    // would give 0xFFFFFFFE, which a caller could no longer tell from an ordinary address.
    return std::optional<uint32_t>(link == 0xFFFFFFFFu ? link : link & ~1u);
}

}  // namespace velto
