// SPDX-License-Identifier: Apache-2.0
// The data a proxy session keeps between gdb's packets, one small type per
// kind: what it knows of the threads at this stop, how the target
// description's registers are served for a suspended task, and the error
// replies to memory reads of this stop. Each is good for the client's
// generation it was taken at (gdb/client.h): a resume, a stop or a write
// makes it stale.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/proxy/thread_view.h"

namespace velto::proxy {

struct ThreadState {
    ThreadView view;
    std::optional<uint64_t> viewGeneration;    // the view is of this generation
    std::optional<uint64_t> framesGeneration;  // the saved frames were fetched at
    // The stacks above the saved frames, at the generation of the callers:
    // the stretches of every suspended task's stack (counted from its stack
    // pointer) that came for every task, and the tasks that read in each
    // of the others.
    std::optional<uint64_t> callersGeneration;
    std::set<uint32_t> callersFetched;
    std::map<uint32_t, std::vector<uint32_t>> callersReaders;
    // The running task read alone: (generation, task id).
    std::optional<std::pair<uint64_t, uint32_t>> running;
    uint32_t selected = 0;       // Hg thread; 0 = whatever the CPU runs
    uint32_t resumed = 0;        // Hc thread; 0 = any
    bool warnedRefresh = false;  // a failed walk was logged (once until one works)

    bool ViewIsOf(uint64_t generation) const { return viewGeneration == generation; }
    // The task the CPU runs, when it is known at this generation already.
    std::optional<uint32_t> KnownRunning(uint64_t generation) const {
        if (ViewIsOf(generation))
            return view.current;
        if (running && running->first == generation)
            return running->second;
        return std::nullopt;
    }
    bool SelectedIsSuspended() const { return selected != 0 && view.IsSuspended(selected); }
};

// The registers of the target description and where a suspended task's
// values for them come from: made once a session, when first needed.
struct RegisterPlan {
    bool made = false;
    std::vector<RegisterSlot> slots;
    std::optional<std::size_t> gBytes;  // of the CPU's 'g' reply, when it was read
    bool Holds(uint32_t regnum) const {
        for (const RegisterSlot& slot : slots) {
            if (slot.regnum == regnum)
                return true;
        }
        return false;
    }
};

// Error replies to gdb's 'm' packets, by packet, for one generation: asked
// again at the same stop, a read that failed is answered the same without
// the upstream.
class ReadErrors {
  public:
    // The kept reply to packet; none when the generation has changed since.
    const std::string* Find(const std::string& packet, uint64_t generation) {
        if (generation != generation_) {
            replies_.clear();
            generation_ = generation;
        }
        const auto it = replies_.find(packet);
        return it == replies_.end() ? nullptr : &it->second;
    }
    // Keeps a reply (a bounded number of them).
    void Keep(const std::string& packet, const std::string& reply) {
        if (replies_.size() < kMax)
            replies_.emplace(packet, reply);
    }

  private:
    static constexpr std::size_t kMax = 4096;
    std::map<std::string, std::string> replies_;
    uint64_t generation_ = 0;
};

}  // namespace velto::proxy
