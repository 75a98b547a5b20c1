// SPDX-License-Identifier: Apache-2.0
// A kernel's task list in the memory of the fake GDB server: OS_Global,
// task records in one array, names in RAM and in flash, stacks filled with
// the fill pattern, and the symbols and types that describe them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_gdb_server.h"
#include "host/target.h"
#include "host/top/task_layout.h"

namespace topfake {

inline constexpr uint32_t kGlobal = 0x20000000;
inline constexpr uint32_t kRecords = 0x20000100;
inline constexpr uint32_t kRecordSize = 0x40;
inline constexpr uint32_t kNames = 0x20001000;  // RAM, 16 bytes per task
inline constexpr uint32_t kFlash = 0x00001000;  // read-only names
inline constexpr uint32_t kStacks = 0x20002000;
inline constexpr uint32_t kStackSize = 0x100;
inline constexpr int kSlots = 16;

// The members at the offsets of the test kernel's record (Stat and
// Priority one byte each).
inline const std::map<std::string, velto::Extent>& Members() {
    static const std::map<std::string, velto::Extent> members = {
        {"pNext", {0, 4}},           {"pStack", {4, 4}},          {"Timeout", {8, 4}},
        {"Stat", {12, 1}},           {"Priority", {13, 1}},       {"Name", {20, 4}},
        {"NumActivations", {24, 4}}, {"NumPreemptions", {28, 4}}, {"StackSize", {32, 4}},
        {"pStackBot", {36, 4}},      {"ExecTotal", {40, 4}},      {"Load", {48, 4}},
    };
    return members;
}

class Symbols final : public velto::SymbolSource {
  public:
    bool withExecTotal = true;
    std::optional<velto::Extent> Global(std::string_view name) const override {
        if (name == "OS_Global") {
            return velto::Extent{kGlobal, 20};
        }
        return std::nullopt;
    }
    std::optional<velto::Extent> Member(std::string_view type,
                                        std::string_view member) const override {
        if (type == "OS_GLOBAL_STRUCT") {
            static const std::map<std::string, velto::Extent, std::less<>> globals = {
                {"pCurrentTask", {0, 4}},
                {"pActiveTask", {4, 4}},
                {"pTask", {8, 4}},
                {"Time", {12, 4}}};
            const auto it = globals.find(member);
            return it == globals.end() ? std::nullopt : std::optional(it->second);
        }
        if (type != "OS_TASK_STRUCT" || (member == "ExecTotal" && !withExecTotal)) {
            return std::nullopt;
        }
        const auto it = Members().find(std::string(member));
        return it == Members().end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<uint32_t> TypeSize(std::string_view type) const override {
        return type == "OS_TASK_STRUCT" ? std::optional<uint32_t>(kRecordSize) : std::nullopt;
    }
};

inline uint32_t Record(int slot) {
    return kRecords + kRecordSize * static_cast<uint32_t>(slot);
}

inline uint32_t StackBottom(int slot) {
    return kStacks + kStackSize * static_cast<uint32_t>(slot);
}

// The kernel in the server's memory; tasks live in slots, the list is an
// order of slots.
class Kernel {
  public:
    explicit Kernel(fakegdb::Target& target) : t_(target) {
        t_.Map(kGlobal, std::vector<uint8_t>(0x100, 0));
        t_.Map(kRecords, std::vector<uint8_t>(kRecordSize * kSlots, 0));
        t_.Map(kNames, std::vector<uint8_t>(16 * kSlots, 0));
        t_.Map(kFlash, std::vector<uint8_t>(0x100, 0));
        t_.Map(kStacks, std::vector<uint8_t>(kStackSize * kSlots, 0xCD));
    }

    void Word(uint32_t address, uint32_t value, uint32_t size = 4) {
        for (uint32_t i = 0; i < size; ++i) {
            *t_.At(address + i) = static_cast<uint8_t>(value >> (8 * i));
        }
    }
    uint32_t Word(uint32_t address) {
        uint32_t v = 0;
        for (uint32_t i = 0; i < 4; ++i) {
            v |= uint32_t{*t_.At(address + i)} << (8 * i);
        }
        return v;
    }
    void Field(int slot, const std::string& member, uint32_t value) {
        const velto::Extent& m = Members().at(member);
        Word(Record(slot) + m.value, value, m.size);
    }
    uint32_t Field(int slot, const std::string& member) {
        return Word(Record(slot) + Members().at(member).value) &
               (Members().at(member).size == 4 ? 0xFFFFFFFFu : 0xFFu);
    }
    // A task in slot with its name in RAM (or in flash), its stack used
    // down to `used` bytes below the top and its SP there.
    void Task(int slot, const std::string& name, uint32_t priority, uint32_t used = 64,
              bool flashName = false) {
        const uint32_t at = (flashName ? kFlash : kNames) + 16 * static_cast<uint32_t>(slot);
        for (std::size_t i = 0; i < 16; ++i) {
            *t_.At(at + static_cast<uint32_t>(i)) =
                i < name.size() ? static_cast<uint8_t>(name[i]) : 0;
        }
        Field(slot, "Name", at);
        Field(slot, "Priority", priority);
        Field(slot, "StackSize", kStackSize);
        Field(slot, "pStackBot", StackBottom(slot));
        Use(slot, used);
        Field(slot, "pStack", StackBottom(slot) + kStackSize - used);
    }
    // The stack used down to `used` bytes below its top.
    void Use(int slot, uint32_t used) {
        for (uint32_t i = 0; i < used; ++i) {
            *t_.At(StackBottom(slot) + kStackSize - 1 - i) = 0x11;
        }
    }
    void List(const std::vector<int>& slots) {
        Word(kGlobal + 8, slots.empty() ? 0 : Record(slots[0]));
        for (std::size_t i = 0; i < slots.size(); ++i) {
            Field(slots[i], "pNext", i + 1 < slots.size() ? Record(slots[i + 1]) : 0);
        }
    }
    void Current(int slot) { Word(kGlobal, slot < 0 ? 0 : Record(slot)); }
    void Time(uint32_t ticks) { Word(kGlobal + 12, ticks); }
    // ticks more of kernel time, run by the tasks in the slots given.
    void Run(const std::map<int, uint32_t>& ran, uint32_t ticks) {
        Time(Word(kGlobal + 12) + ticks);
        for (const auto& [slot, n] : ran) {
            Field(slot, "ExecTotal", Field(slot, "ExecTotal") + n);
            Field(slot, "NumActivations", Field(slot, "NumActivations") + 1);
        }
    }

  private:
    fakegdb::Target& t_;
};

inline velto::top::TaskLayout Layout(bool withExecTotal = true) {
    Symbols symbols;
    symbols.withExecTotal = withExecTotal;
    return *velto::top::TaskLayout::Of(symbols);
}

}  // namespace topfake
