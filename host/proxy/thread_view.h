// SPDX-License-Identifier: Apache-2.0
// How the kernel's tasks appear to gdb: thread ids, names and descriptive
// texts, the thread list packets, and the register packets of a suspended
// task laid out in the order of the upstream target description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/gdb/target_description.h"
#include "host/proxy/thread_provider.h"

namespace velto::proxy {

// Whether a task pointer can be a thread id: 0 is "any thread" in gdb's
// packets, and all ones reads as -1, "every thread".
constexpr bool CanNameThread(uint32_t id) {
    return id != 0 && id != 0xFFFFFFFFu;
}

// The threads gdb sees after one refresh: every task, plus a thread for
// the CPU itself when it runs outside every listed task (idle, interrupt,
// kernel not started), so that gdb always has a current thread.
struct ThreadView {
    std::vector<TaskThread> threads;
    uint32_t current = 0;  // thread id of what the CPU runs
    bool pseudoCurrent = false;

    static ThreadView From(const TaskList& list);
    const TaskThread* Find(uint32_t id) const;
    // True for a listed task that is not the one the CPU runs.
    bool IsSuspended(uint32_t id) const { return id != current && Find(id) != nullptr; }

    // Payloads.
    std::string ThreadInfoReply() const;  // "m<id>,<id>..."
    std::string ExtraInfo(const TaskThread& thread) const;
    std::string ThreadsXml() const;
};

// One register of the target description and where a suspended task's
// value for it comes from.
struct RegisterSlot {
    uint32_t regnum = 0;
    uint32_t bytes = 0;
    bool inG = false;  // part of the 'g' packet
    // Kernel register names of its 32-bit words, lowest first; empty when
    // no saved frame holds the register.
    std::vector<std::string> words;
};

// The kernel names for a register of the description: "r4" → R4, "xpsr" →
// XPSR, "d5" (64 bits) → S10 and S11; none for other widths.
std::vector<std::string> KernelWords(std::string_view name, uint32_t bitsize);

// The description with s0-s31 as registers of their own, where it has
// d0-d15 and no single-precision registers: gdb derives them from the
// double ones, lldb does not. They are numbered after its last register,
// of its d0's feature, each the low or high half of d(n/2).
gdb::TargetDescription WithSingles(const gdb::TargetDescription& description);

// The registers in regnum order. gBytes, when known, is the length of the
// upstream's 'g' reply in bytes: registers past it are not part of 'g'.
std::vector<RegisterSlot> PlanRegisters(const gdb::TargetDescription& description,
                                        std::optional<std::size_t> gBytes);

// Hex digits of one register from the answers to its words ('x' digits
// when any word is unavailable), little-endian.
std::string RegisterHex(const RegisterSlot& slot, std::span<const std::optional<uint32_t>> answers);

// A thread id of a packet: "-1" (all), "0" (any) or hex; "pP.T" forms give T.
struct ThreadId {
    enum class Kind { kAll, kAny, kId } kind = Kind::kAny;
    uint32_t id = 0;
};
std::optional<ThreadId> ParseThreadId(std::string_view text);

// Escapes text for XML content and attributes; bytes outside printable
// ASCII become '?'.
std::string XmlEscape(std::string_view text);

}  // namespace velto::proxy
