// SPDX-License-Identifier: Apache-2.0
// The texts a trace names by address: task names (from their create and
// rename events, else from the task record the kernel keeps), and the
// constant texts of marks. Each is read once, from the program's read-only
// sections where it lies there (no target access), else from target
// memory; the table is bounded, and a text the target does not give is
// shown by its address, never invented.
#ifndef VELTO_HOST_TRACE_NAMES_H
#define VELTO_HOST_TRACE_NAMES_H

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/memory_source.h"
#include "host/result.h"
#include "host/trace/decode.h"

namespace velto::trace {

inline constexpr uint32_t kTextMax = 64;            // bytes of one text
inline constexpr std::size_t kTextsMax = 1u << 16;  // texts held

class Names {
  public:
    // program: the program's own contents (may be null), read for
    // addresses within constant; recordName: the offset of the task
    // record's name pointer, when the program tells it.
    Names(MemorySource* program = nullptr, std::vector<ByteRange> constant = {},
          std::optional<uint32_t> recordName = std::nullopt)
        : program_(program), constant_(std::move(constant)), recordName_(recordName) {}

    // Reads what the events name and is not known yet: the texts of
    // creates, renames and text marks, and for a task no create named the
    // name its record points to. target may be null (a trace read back from
    // a file knows its texts already). Errors are for the link only.
    Status Learn(std::span<const Event> events, MemorySource* target);
    // Follows one event (a create or rename names its task from then on).
    void Apply(const Event& e);

    // The text at address, when it was read.
    const std::string* Text(uint32_t address) const;
    // The task's name as of the events applied so far: its text, else
    // "task 0x20000130"; task 0 is "Idle".
    std::string Task(uint32_t task) const;
    // Every task seen so far, by its record.
    const std::map<uint32_t, uint32_t>& TaskNames() const { return nameOf_; }

    // What Learn added since the last call, for a file that must hold it.
    struct Added {
        std::vector<std::pair<uint32_t, std::string>> texts;
        std::vector<std::pair<uint32_t, uint32_t>> records;  // task, its name's address
    };
    Added TakeAdded() { return std::exchange(added_, {}); }
    // What such a file held, taken back.
    void AddText(uint32_t address, std::string text);
    void AddRecordName(uint32_t task, uint32_t nameAddress);

  private:
    Result<std::optional<std::string>> ReadText(uint32_t address, MemorySource* target);
    Result<std::optional<uint32_t>> ReadWord(uint32_t address, MemorySource* target);
    bool Constant(uint32_t address) const;

    MemorySource* program_;
    std::vector<ByteRange> constant_;
    std::optional<uint32_t> recordName_;
    std::map<uint32_t, std::string> texts_;
    std::map<uint32_t, bool> tried_;            // addresses asked for, read or not
    std::map<uint32_t, uint32_t> recordNames_;  // task -> name address, from its record
    std::map<uint32_t, bool> recordTried_;
    std::map<uint32_t, uint32_t> nameOf_;  // task -> name address in force
    Added added_;
};

// "0x20000130".
std::string Hex(uint32_t value);

}  // namespace velto::trace

#endif
