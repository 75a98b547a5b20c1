// SPDX-License-Identifier: Apache-2.0
#include "host/top/hold.h"

#include <fmt/format.h>

namespace velto::top {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kSigInt = 2;

std::string StopText(const gdb::StopReply& stop) {
    if (stop.kind == gdb::StopReply::Kind::kSignal) {
        return fmt::format("the target stopped by itself (signal {}), as at a breakpoint; resumed",
                           stop.code);
    }
    return "the target has ended";
}

}  // namespace

bool ReadsWhileRunning(const gdb::Client& client) {
    return client.nonStop();
}

Result<Hold> WhileHeld(gdb::Client& client, const std::function<Status()>& read) {
    const gdb::LinkStats before = client.stats();
    const auto start = Clock::now();
    Hold hold;
    if (!ReadsWhileRunning(client)) {
        const bool wasRunning = client.state() == gdb::TargetState::kRunning;
        if (auto st = client.EnsureHalted(); !st) {
            return st.error();
        }
        // A stop other than our interrupt's: the target had halted on its
        // own (its stop reply came before our interrupt or as its answer).
        const auto& stop = client.lastStop();
        if (wasRunning && stop && stop->code != kSigInt) {
            hold.stopped = StopText(*stop);
        }
        hold.halted = true;
    }
    const Status got = read();
    // Resumed whatever the reads found; only a broken link leaves it be.
    Status resumed = client.Continue();
    const auto end = Clock::now();
    if (!got) {
        return got.error();
    }
    if (!resumed) {
        return MakeError(resumed.error().code,
                         "cannot resume the target: " + resumed.error().message);
    }
    const gdb::LinkStats after = client.stats();
    hold.at = start + (end - start) / 2;
    hold.pausedMs =
        hold.halted ? std::chrono::duration<double, std::milli>(end - start).count() : 0.0;
    hold.roundTrips = after.roundTrips - before.roundTrips;
    hold.bytes =
        (after.bytesSent - before.bytesSent) + (after.bytesReceived - before.bytesReceived);
    return hold;
}

}  // namespace velto::top
