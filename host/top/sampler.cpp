// SPDX-License-Identifier: Apache-2.0
#include "host/top/sampler.h"

#include <fmt/format.h>
#include <algorithm>
#include <set>

namespace velto::top {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kNameMax = TASK_NAME_MAX;

uint32_t Word(const Fetched& fetched, const Extent& global) {
    if (global.size == 0) {
        return 0;
    }
    const auto bytes = fetched.Get(global.value, global.size);
    if (!bytes) {
        return 0;
    }
    return ReadField(*bytes, {0, global.size});
}

// The name from its bytes: up to the first zero byte, at most 50
// characters; none when not a byte of it could be read.
std::optional<std::string> NameAt(const Fetched& fetched, uint32_t address, uint32_t bytes) {
    const auto text = fetched.From(address, bytes);
    if (text.empty()) {
        return std::nullopt;
    }
    std::string name(text.begin(), std::find(text.begin(), text.end(), uint8_t{0}));
    if (name.size() > kNameMax) {
        name.resize(kNameMax);
    }
    return name;
}

// The stack a record describes, when it describes one.
bool HasStack(const TaskSample& t) {
    return t.stackSize != 0 && t.stackBottom != 0xFFFFFFFFu &&
           uint64_t{t.stackBottom} + t.stackSize <= (uint64_t{1} << 32);
}

}  // namespace

void Sampler::Forget() {
    order_.clear();
    known_.clear();
}

bool Sampler::Constant(uint32_t address, uint32_t size) const {
    for (const ByteRange& r : options_.constant) {
        if (address >= r.address && uint64_t{address} + size <= uint64_t{r.address} + r.size) {
            return true;
        }
    }
    return false;
}

Result<Sample> Sampler::Take(gdb::Client& client) {
    std::optional<Sample> sample;
    auto hold = WhileHeld(client, [&]() -> Status {
        auto read = Read(client);
        if (!read) {
            return read.error();
        }
        sample = std::move(*read);
        return {};
    });
    if (!hold) {
        return hold.error();
    }
    sample->at = hold->at;
    sample->halted = hold->halted;
    sample->pausedMs = hold->pausedMs;
    sample->roundTrips = hold->roundTrips;
    sample->bytes = hold->bytes;
    sample->stopped = std::move(hold->stopped);
    return std::move(*sample);
}

Result<Sample> Sampler::Read(gdb::Client& client) {
    Sample sample;
    Fetched fetched;
    // What every look needs, and what the last look found: the globals,
    // the records where they were, the names that may have changed.
    std::vector<ByteRange> ranges;
    for (const Extent& g : {layout_.taskList, layout_.current, layout_.time}) {
        if (g.size != 0) {
            ranges.push_back({g.value, g.size});
        }
    }
    for (uint32_t record : order_) {
        ranges.push_back({record, layout_.recordSpan});
        const Known& k = known_[record];
        // A name in RAM may change in place: its bytes and its end are read
        // again, and the whole of it only when they differ.
        if (k.nameAddress != 0 && k.name && !Constant(k.nameAddress, options_.nameBytes)) {
            ranges.push_back({k.nameAddress, NameCheckBytes(*k.name)});
        }
        if (k.stack && k.stack->Mark() && *k.stack->Mark() > k.stackBottom) {
            ranges.push_back(Below(k));
        }
    }
    if (auto st = ReadBatch(client, ranges, fetched); !st) {
        return st.error();
    }
    if (!fetched.Get(layout_.taskList.value, layout_.taskList.size)) {
        return MakeError(Errc::kTargetError,
                         fmt::format("the GDB server cannot read the task list at 0x{:08X}",
                                     layout_.taskList.value));
    }
    sample.time = Word(fetched, layout_.time);
    sample.current = Word(fetched, layout_.current);
    if (auto st = FollowList(client, fetched, Word(fetched, layout_.taskList), sample); !st) {
        return st.error();
    }
    if (auto st = ReadNames(client, fetched, sample); !st) {
        return st.error();
    }
    if (auto st = ReadStacks(client, fetched, sample); !st) {
        return st.error();
    }
    // Only the tasks of this look are remembered.
    std::map<uint32_t, Known> kept;
    order_.clear();
    for (const TaskSample& t : sample.tasks) {
        order_.push_back(t.address);
        kept[t.address] = known_[t.address];
    }
    known_ = std::move(kept);
    return sample;
}

Status Sampler::FollowList(gdb::Client& client, Fetched& fetched, uint32_t head, Sample& sample) {
    std::set<uint32_t> seen;
    for (uint32_t record = head; record != 0;) {
        if (sample.tasks.size() >= options_.maxTasks) {
            sample.listTrouble =
                fmt::format("the task list has more than {} tasks: cut there", options_.maxTasks);
            return {};
        }
        if (!seen.insert(record).second) {
            sample.listTrouble =
                fmt::format("the task list runs in a loop (back to 0x{:08X}): cut there", record);
            return {};
        }
        auto bytes = fetched.Get(record, layout_.recordSpan);
        if (!bytes) {
            // A record the last look did not know: one more batch.
            const ByteRange r{record, layout_.recordSpan};
            if (auto st = ReadBatch(client, std::span(&r, 1), fetched); !st) {
                return st;
            }
            bytes = fetched.Get(record, layout_.recordSpan);
            if (!bytes) {
                sample.listTrouble = fmt::format(
                    "the task record at 0x{:08X} cannot be read: the list is cut there", record);
                return {};
            }
        }
        TaskSample t;
        t.address = record;
        t.nameAddress = ReadField(*bytes, layout_.name);
        t.stat = static_cast<uint8_t>(ReadField(*bytes, layout_.stat));
        t.priority = ReadField(*bytes, layout_.priority);
        t.activations = ReadField(*bytes, layout_.activations);
        t.preemptions = ReadField(*bytes, layout_.preemptions);
        t.execTotal = ReadField(*bytes, layout_.execTotal);
        t.stackPointer = ReadField(*bytes, layout_.stackPointer);
        t.stackBottom = ReadField(*bytes, layout_.stackBottom);
        t.stackSize = ReadField(*bytes, layout_.stackSize);
        record = ReadField(*bytes, layout_.next);
        sample.tasks.push_back(std::move(t));
    }
    return {};
}

Status Sampler::ReadNames(gdb::Client& client, const Fetched& fetched, Sample& sample) {
    // The name known from the last look still holds: it lies in flash, or
    // its bytes and its end, read again with the records, are the same.
    const auto cached = [&](const TaskSample& t) {
        const auto it = known_.find(t.address);
        if (it == known_.end() || it->second.nameAddress != t.nameAddress || !it->second.name) {
            return false;
        }
        const std::string& name = *it->second.name;
        if (Constant(t.nameAddress, options_.nameBytes)) {
            return true;
        }
        const auto bytes = fetched.Get(t.nameAddress, NameCheckBytes(name));
        return bytes && std::equal(name.begin(), name.end(), bytes->begin()) &&
               (bytes->size() == name.size() || bytes->back() == 0);
    };
    std::vector<ByteRange> missing;
    std::vector<bool> keep;
    for (const TaskSample& t : sample.tasks) {
        keep.push_back(cached(t));
        if (t.nameAddress != 0 && t.nameAddress != 0xFFFFFFFFu && !keep.back()) {
            missing.push_back({t.nameAddress, options_.nameBytes});
        }
    }
    Fetched names;
    if (auto st = ReadBatch(client, missing, names); !st) {
        return st;
    }
    for (std::size_t i = 0; i < sample.tasks.size(); ++i) {
        TaskSample& t = sample.tasks[i];
        Known& k = known_[t.address];
        if (t.nameAddress == 0 || t.nameAddress == 0xFFFFFFFFu) {
            k.name.reset();
        } else if (!keep[i]) {
            k.name = NameAt(names, t.nameAddress, options_.nameBytes);
            // A name that ends the readable memory: what can be read of it.
            for (uint32_t n = options_.nameBytes / 2; !k.name && n >= 4; n /= 2) {
                const ByteRange r{t.nameAddress, n};
                if (auto st = ReadBatch(client, std::span(&r, 1), names); !st) {
                    return st;
                }
                k.name = NameAt(names, t.nameAddress, n);
            }
        }
        k.nameAddress = t.nameAddress;
        t.name = k.name;
    }
    return {};
}

uint32_t Sampler::NameCheckBytes(const std::string& name) const {
    return std::min<uint32_t>(static_cast<uint32_t>(name.size()) + 1, options_.nameBytes);
}

ByteRange Sampler::Below(const Known& k) const {
    const uint32_t mark = *k.stack->Mark();
    const uint32_t from = std::max(k.stackBottom, mark - std::min(mark, k.stack->Window()));
    return {from, mark - from};
}

Status Sampler::ReadStacks(gdb::Client& client, Fetched& fetched, Sample& sample) {
    // The stacks to bring up to date: those known, and new ones as far as
    // this look's budget for whole scans goes.
    struct Job {
        TaskSample* task;
        Known* known;
        bool done;
    };
    std::vector<Job> jobs;
    uint64_t budget = options_.firstScanBytes;
    for (TaskSample& t : sample.tasks) {
        if (!HasStack(t)) {
            continue;
        }
        Known& k = known_[t.address];
        if (!k.stack || k.stackBottom != t.stackBottom || k.stackSize != t.stackSize) {
            k.stack.reset();
            // A stack larger than the whole budget gets a look of its own.
            const bool alone = budget == options_.firstScanBytes;
            if (t.stackSize > budget && !alone) {
                t.stackPending = true;
                continue;
            }
            budget -= std::min<uint64_t>(budget, t.stackSize);
            k.stack.emplace(t.stackBottom, t.stackSize, options_.stackWindow);
            k.stackBottom = t.stackBottom;
            k.stackSize = t.stackSize;
        }
        jobs.push_back({&t, &k, false});
    }
    // Each mark is tried on what was fetched; what it would read and is not
    // there is fetched for all of them in one batch, and they are tried
    // again. A mark is kept only from a try that missed nothing.
    FetchedMemory memory(fetched, kStackFill);
    for (int round = 0; round <= options_.maxStackRounds; ++round) {
        bool pending = false;
        for (Job& job : jobs) {
            if (job.done) {
                continue;
            }
            StackMark trial = *job.known->stack;
            const std::size_t before = memory.misses();
            (void)trial.Update(memory);  // fetched memory never fails
            if (memory.misses() == before) {
                *job.known->stack = trial;
                job.done = true;
            } else {
                pending = true;
            }
        }
        if (!pending || round == options_.maxStackRounds) {
            break;
        }
        // Deeper use is read in larger steps, round by round.
        const uint32_t below = std::min<uint32_t>(256u << round, 2048);
        if (auto st = ReadBatch(client, memory.TakeMissing(below), fetched); !st) {
            return st;
        }
    }
    for (const Job& job : jobs) {
        job.task->highWater = job.known->stack->Mark();
    }
    return {};
}

}  // namespace velto::top
