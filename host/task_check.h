// Plausibility checks of what the plug-in reports against the program: the
// plug-in follows the kernel's list wherever it leads (a link into
// unreadable memory becomes a task, a looped list repeats tasks up to the
// limit), and a dump placed at the wrong address or a target running
// another build gives a table of garbage. The host knows the program's
// layout and says so, once per kind of trouble, while the table is still
// shown as the plug-in reports it.
#ifndef VELTO_HOST_TASK_CHECK_H
#define VELTO_HOST_TASK_CHECK_H

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host/elf_file.h"
#include "host/memory_source.h"
#include "host/plugin_driver.h"
#include "host/result.h"

namespace velto {

// The loadable segments of the program, by kind.
struct ProgramLayout {
    std::string name;                 // the program file, for messages
    std::vector<ByteRange> readOnly;  // code and constants (no write flag)
    std::vector<ByteRange> writable;  // data and zero-filled data
    // The first bytes of each read-only segment's contents, to compare
    // with the target's: (address, bytes).
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> samples;

    static Result<ProgramLayout> Of(const ElfFile& elf);
};

class TaskCheck {
  public:
    explicit TaskCheck(ProgramLayout layout) : layout_(std::move(layout)) {}

    // Warnings about the task list, each kind at most once per checker.
    std::vector<std::string> Check(const Snapshot& snapshot, MemorySource& memory);
    // A warning when the target's memory holds other read-only contents
    // than the program (another build), once per checker.
    std::vector<std::string> CheckContents(MemorySource& memory);
    // What the last CheckContents found: true when every sample it could
    // read matched the program (and at least one could be read), false
    // when one differed; none before a check or when nothing was readable.
    std::optional<bool> contentsMatch() const { return contentsMatch_; }

  private:
    bool Once(const std::string& kind) { return warned_.insert(kind).second; }

    ProgramLayout layout_;
    std::set<std::string> warned_;
    std::optional<bool> contentsMatch_;
};

}  // namespace velto

#endif
