// SPDX-License-Identifier: Apache-2.0
// Run control of the GDB client: halting, resuming, stepping and stop replies.
#include "host/gdb/client.h"

#include <algorithm>

#include "host/gdb/client_detail.h"
#include "host/gdb/packets.h"

namespace velto::gdb {

using namespace client_detail;

// Asks a halted target with '?', but interrupts a running one instead. Interrupt calls back here
// only when the target is halted with no stop on record, so the two do not call each other in a
// circle.
Result<StopReply> Client::QueryHaltReason() {
    if (state_ == TargetState::kRunning)
        return Interrupt();
    auto reply = Transact("?");
    if (!reply)
        return reply.error();
    return TakeStop(*reply);
}

Result<StopReply> Client::Interrupt() {
    if (state_ == TargetState::kExited) {
        return MakeError(Errc::kExited, "the target has exited");
    }
    if (state_ == TargetState::kHalted) {
        if (lastStop_)
            return *lastStop_;
        return QueryHaltReason();
    }
    // A stop reply that has come already (a breakpoint) needs no interrupt,
    // and an interrupt sent after it could draw a second one from some stubs.
    auto early = WaitForStop(Millis(0));
    if (!early)
        return early.error();
    // The target stopped by itself before the interrupt, and that stop is the answer.
    if (*early)
        return **early;
    if (auto st = SendInterrupt(); !st)
        return st.error();
    // This wait has its own limit, haltTimeout, apart from the replyTimeout of ordinary requests.
    auto reply = AwaitReply(Within(options_.haltTimeout), true);
    if (!reply) {
        if (reply.error().code == Errc::kTimeout) {
            return Broken(
                MakeError(Errc::kTimeout, "the target did not stop within " +
                                              std::to_string(options_.haltTimeout.count()) +
                                              " ms of the interrupt"));
        }
        return reply.error();
    }
    ++stats_.roundTrips;
    return TakeStop(*reply);
}

// Halts a running target as a side effect and does not resume it afterwards. A caller that wants
// it running again must call Continue.
Status Client::EnsureHalted() {
    switch (state_) {
        case TargetState::kHalted:
            return {};
        case TargetState::kExited:
            return MakeError(Errc::kExited, "the target has exited");
        case TargetState::kRunning:
            break;
    }
    auto stop = Interrupt();
    if (!stop)
        return stop.error();
    // The stop that answers the interrupt may report an exit, so success alone does not prove that
    // the target is halted.
    if (state_ != TargetState::kHalted)
        return MakeError(Errc::kExited, "the target has exited");
    return {};
}

// Non-stop mode allows memory access while the target runs. After an exit the call still goes to
// EnsureHalted, which supplies the error.
Status Client::ReadyForMemory() {
    if (nonStop_ && state_ != TargetState::kExited)
        return {};
    return EnsureHalted();
}

// Does nothing if the target already runs. In all-stop mode success means only that the packet was
// sent: the reply is the later stop, which WaitForStop picks up.
Status Client::Continue() {
    if (state_ == TargetState::kRunning)
        return {};
    if (state_ == TargetState::kExited)
        return MakeError(Errc::kExited, "the target has exited");
    if (!nonStop_)
        return SendPacket(features_.vContContinue ? "vCont;c" : "c");
    // In non-stop mode the resume is answered at once; stops come later as
    // notifications.
    auto reply = Transact("vCont;c");
    if (!reply)
        return reply.error();
    if (*reply != "OK") {
        ResumeRefused();
        return MakeError(Errc::kTargetError,
                         "the GDB server refused to resume: '" + Brief(*reply) + "'");
    }
    return {};
}

Status Client::EnterNonStop() {
    if (!features_.nonStop)
        return MakeError(Errc::kUnsupported, "the GDB server offers no non-stop mode");
    auto reply = Transact("QNonStop:1");
    if (!reply)
        return reply.error();
    if (*reply != "OK") {
        return MakeError(Errc::kUnsupported,
                         "the GDB server refused non-stop mode: '" + Brief(*reply) + "'");
    }
    // Set only after "OK", because Continue and ReadyForMemory choose their protocol by this flag.
    nonStop_ = true;
    return {};
}

// Returns the stop that ended the step, or the one Interrupt obtains if none came within
// replyTimeout. Either way the caller gets a stop reply or an error, not a target left stepping
// without notice.
Result<StopReply> Client::Step() {
    if (auto st = EnsureHalted(); !st)
        return st.error();
    if (auto st = SendPacket(features_.vContStep ? "vCont;s" : "s"); !st)
        return st.error();
    auto stop = WaitForStop(options_.replyTimeout);
    if (!stop)
        return stop.error();
    if (*stop)
        return **stop;
    // The step did not end (e.g. the core sleeps): stop it by hand.
    return Interrupt();
}

// An empty optional means that no stop came in time, which is not an error; a timeout of 0 makes
// it a poll. If the target is not running, the last stop is returned at once, and that may be
// empty too.
Result<std::optional<StopReply>> Client::WaitForStop(Millis timeout) {
    if (state_ != TargetState::kRunning)
        return lastStop_;
    // Fixed before the loop, so replies that are skipped do not lengthen the wait.
    auto deadline = Within(timeout);
    for (;;) {
        auto reply = AwaitReply(deadline, true);
        if (!reply) {
            if (reply.error().code == Errc::kTimeout)
                return std::optional<StopReply>{};
            return reply.error();
        }
        if (!IsStopReply(*reply))
            continue;  // nothing else belongs here
        auto stop = TakeStop(*reply);
        if (!stop)
            return stop.error();
        return std::optional<StopReply>(*stop);
    }
}

}  // namespace velto::gdb
