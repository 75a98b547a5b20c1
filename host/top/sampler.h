// SPDX-License-Identifier: Apache-2.0
// One look at the kernel's tasks while the target runs: the task records'
// counters, states and stacks, read straight from target memory through
// the program's layout. On an all-stop GDB server the target is halted,
// everything is read in as few pipelined batches as the task list allows
// (one when nothing changed since the last look), and it is resumed at
// once; on a server in non-stop mode it is read while it runs.
//
// The sampler remembers what it saw: where the records lie (read before
// the chain is followed, then checked), the names (read again only when
// they may have changed), and each stack's high-water mark, of which a
// later look reads only the words just below.
#ifndef VELTO_HOST_TOP_SAMPLER_H
#define VELTO_HOST_TOP_SAMPLER_H

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/gdb/client.h"
#include "host/memory_source.h"
#include "host/result.h"
#include "host/stack_judgement.h"
#include "host/top/batch_read.h"
#include "host/top/hold.h"
#include "host/top/task_layout.h"

namespace velto::top {

struct TaskSample {
    uint32_t address = 0;  // the record: the task's id
    std::optional<std::string> name;
    uint32_t nameAddress = 0;
    uint8_t stat = 0;
    uint32_t priority = 0;
    uint32_t activations = 0;
    uint32_t preemptions = 0;
    uint32_t execTotal = 0;
    uint32_t stackPointer = 0;  // saved at its last switch-out
    uint32_t stackBottom = 0;
    uint32_t stackSize = 0;
    // The lowest stack address found in use (the high-water mark); none
    // when the record tells no stack, its memory cannot be read, or its
    // first scan waits for a later look (stackPending).
    std::optional<uint32_t> highWater;
    bool stackPending = false;
};

struct Sample {
    uint32_t time = 0;     // the kernel's tick count
    uint32_t current = 0;  // the running task's record, 0 for none
    std::vector<TaskSample> tasks;
    std::chrono::steady_clock::time_point at;  // host time, the middle of the look
    bool halted = false;                       // the target was halted for it
    double pausedMs = 0;                       // how long, from the halt to the resume
    uint64_t roundTrips = 0;
    uint64_t bytes = 0;  // on the wire, both ways
    // Said once each: the target had stopped on its own (a breakpoint);
    // the task list could not be followed to its end.
    std::optional<std::string> stopped;
    std::optional<std::string> listTrouble;
};

struct SamplerOptions {
    std::size_t maxTasks = 1024;  // the task list is cut there (a looped list)
    uint32_t nameBytes = 52;      // read per name; names end at 50 characters
    uint32_t stackWindow = 16;    // bytes read below a stack's mark per look
    int maxStackRounds = 8;       // further batches per look, following a moved mark
    // Bytes of stacks scanned whole (a stack seen for the first time) per
    // look: the rest wait for the next looks, so that no pause is long.
    uint32_t firstScanBytes = 64u << 10;
    std::vector<ByteRange> constant;  // never change (the program's read-only sections)
};

class Sampler {
  public:
    Sampler(TaskLayout layout, SamplerOptions options = {})
        : layout_(std::move(layout)), options_(std::move(options)) {}

    const TaskLayout& layout() const { return layout_; }

    // One look. The target runs afterwards whatever happened, unless the
    // link itself failed.
    Result<Sample> Take(gdb::Client& client);
    // Forgets what was seen (after a reset or a new connection).
    void Forget();

  private:
    struct Known {
        uint32_t nameAddress = 0;
        std::optional<std::string> name;
        uint32_t stackBottom = 0;
        uint32_t stackSize = 0;
        std::optional<StackMark> stack;
    };

    Result<Sample> Read(gdb::Client& client);
    Status FollowList(gdb::Client& client, Fetched& fetched, uint32_t head, Sample& sample);
    Status ReadNames(gdb::Client& client, const Fetched& fetched, Sample& sample);
    // The bytes of a known name and its end, read to check it.
    uint32_t NameCheckBytes(const std::string& name) const;
    Status ReadStacks(gdb::Client& client, Fetched& fetched, Sample& sample);
    // The window just below a stack's mark.
    ByteRange Below(const Known& k) const;
    bool Constant(uint32_t address, uint32_t size) const;

    TaskLayout layout_;
    SamplerOptions options_;
    std::vector<uint32_t> order_;      // the records of the last look, in list order
    std::map<uint32_t, Known> known_;  // by record
};

}  // namespace velto::top

#endif
