// SPDX-License-Identifier: Apache-2.0
// Run control: resumes, the wait for the stop with gdb's interrupt passed
// on as soon as it comes, reset and kill.
#include <poll.h>

#include "host/gdb/codec.h"
#include "host/gdb/packets.h"
#include "host/proxy/features.h"
#include "host/proxy/session.h"
#include "host/text.h"
#include "host/text_escape.h"

namespace velto::proxy {
namespace {

constexpr gdb::Millis kRunningPoll{100};  // how often the wait looks at the stop flag
// How far an interrupt in an exception handler is stepped towards thread
// mode before its stop is reported.
constexpr gdb::Millis kStepOutTime{100};
constexpr unsigned kStepOutSteps = 10000;
// How long the resume of a target let go on stopping may take.
constexpr gdb::Millis kLetGo{1000};

// The exception an IPSR value names, as the vector table calls it.
std::string ExceptionName(uint32_t number) {
    static const char* const kNames[16] = {
        "thread mode",  "Reset",        "NMI",         "HardFault",   "MemManage",    "BusFault",
        "UsageFault",   "SecureFault",  "exception 8", "exception 9", "exception 10", "SVCall",
        "DebugMonitor", "exception 13", "PendSV",      "SysTick"};
    return number < 16 ? kNames[number] : "IRQ " + std::to_string(number - 16);
}
// How long a restart's unprompted output is waited for.
constexpr gdb::Millis kRestartSettle{200};

}  // namespace

bool Session::Resume(const std::string& packet) {
    fileIoPending_ = false;
    if (!UpstreamOffers(up_->features().raw, packet))
        return NotOffered(packet);  // 'bc', 'bs' without reverse execution
    if (auto refused = RefuseStep(packet))
        return *refused;
    std::string out = packet.starts_with("vCont;") ? RewriteVCont(packet) : packet;
    if (auto st = up_->SendPacket(out); !st)
        return UpstreamFailed(st.error(), packet);
    return RunUntilStop();
}

bool Session::RunUntilStop() {
    std::optional<gdb::Clock::time_point> interruptedAt;
    while (!stop_) {
        // Wait for whichever side speaks first.
        if (!up_->HasBuffered() && !gdb_.HasBuffered()) {
            pollfd fds[2] = {{up_->fd(), POLLIN, 0}, {gdb_.fd(), POLLIN, 0}};
            ::poll(fds, 2, static_cast<int>(kRunningPoll.count()));
        }
        auto packet = up_->ReceivePacket(gdb::Millis(0));
        if (!packet) {
            const std::string why =
                "lost the GDB server while the target ran: " + packet.error().message +
                "; ending the session";
            Log(why);
            // gdb shows console output while it waits for the stop, before
            // its own "Remote connection closed".
            (void)SendConsole("velto gdbserver " + TerminalSafe(why) + "\n");
            return false;
        }
        if (*packet) {
            const std::string& reply = **packet;
            if (up_->state() != gdb::TargetState::kRunning && up_->lastStop()) {
                // The stop gdb asked for (its signal), where the CPU is
                // once out of a handler.
                gdb::StopReply asked = *up_->lastStop();
                const auto generation = up_->generation();
                // However the stub answers, the steps hold the stop for
                // their time and one halt at the most.
                up_->LimitTo(gdb::After(kStepOutTime + options_.client.haltTimeout));
                const std::string why = interruptedAt ? StepToThreadMode() : std::string();
                up_->LimitTo(std::nullopt);
                if (up_->generation() != generation) {
                    // Stepped: registers the interrupt's reply carried are old.
                    std::erase_if(asked.pairs, [](const auto& pair) {
                        return gdb::ParseHexU32(pair.first).has_value();
                    });
                }
                if (!up_->connected()) {
                    const std::string lost =
                        "lost the GDB server while stepping out of the exception handler; ending "
                        "the session";
                    Log(lost);
                    (void)SendConsole("velto gdbserver " + lost + "\n");
                    return false;
                }
                // What the stop reads has one deadline, as every packet's.
                up_->LimitTo(gdb::After(options_.client.Bound()));
                const std::string stop = ThreadStop(asked);
                up_->LimitTo(std::nullopt);
                return SendWarnings() && (why.empty() || SendConsole(why)) && SendToGdb(stop);
            }
            if (gdb::IsConsoleOutput(reply)) {
                if (!SendToGdb(reply))
                    return false;
                continue;
            }
            // The target asks gdb for a File-I/O call ("Fwrite,1,..."): it
            // waits, halted, for gdb's 'F' answer, and gdb may read and
            // write its memory meanwhile.
            if (reply.starts_with('F') && reply.size() > 1) {
                up_->ResumeRefused();
                fileIoPending_ = true;
                return SendToGdb(reply);
            }
            // Not a stop: the server refused the resume and answered at once.
            up_->ResumeRefused();
            return SendToGdb(reply);
        }
        auto ev = NextFromGdb(gdb::Millis(0));
        if (!ev) {
            Log("gdb disconnected while the target ran (" + ev.error().message +
                "); the target keeps running");
            return false;
        }
        if (*ev) {
            auto kind = (*ev)->kind;
            bool interrupt = kind == gdb::WireEvent::Kind::kInterrupt ||
                             (kind == gdb::WireEvent::Kind::kPacket && (*ev)->payload == "vCtrlC");
            if (interrupt && !interruptedAt) {
                if (auto st = up_->SendInterrupt(); !st) {
                    Log("cannot interrupt the target: " + st.error().message);
                    return false;
                }
                interruptedAt = gdb::Clock::now();
            } else if (kind == gdb::WireEvent::Kind::kPacket) {
                Log("ignored '" + Brief((*ev)->payload) + "' from gdb while the target runs");
            }
        }
        if (interruptedAt && gdb::Clock::now() - *interruptedAt > options_.client.haltTimeout) {
            Log("the target did not stop within " +
                std::to_string(options_.client.haltTimeout.count()) +
                " ms of the interrupt; ending the session");
            return false;
        }
    }
    return false;
}

std::string Session::StepToThreadMode() {
    if (!options_.upstream.runs)
        return {};
    bool xpsr = false;
    for (const auto& reg : up_->description().registers) {
        const std::string name = ToLower(reg.name);
        if (name == "psp")
            return {};  // gdb unwinds the running task through PSP itself
        xpsr = xpsr || name == "xpsr";
    }
    const auto exception = [&]() -> std::optional<uint32_t> {
        auto value = up_->ReadRegister("xpsr");
        if (!value || !value->available())
            return std::nullopt;
        return static_cast<uint32_t>(value->AsU64()) & 0x1FF;
    };
    // The stop's batch first, unless the last interrupt had to step out: the
    // CPU's registers come with it, xPSR among them, in its one round trip.
    if (xpsr && !handlerAtLastInterrupt_)
        AtStop();
    const std::optional<uint32_t> first = xpsr ? exception() : std::nullopt;
    handlerAtLastInterrupt_ = first && *first != 0;
    if (!first || *first == 0)
        return {};
    const auto deadline = gdb::Clock::now() + kStepOutTime;
    const std::string step = up_->features().vContStep ? "vCont;s" : "s";
    unsigned steps = 0;
    std::optional<uint32_t> now = first;
    while (steps < kStepOutSteps && gdb::Clock::now() < deadline) {
        if (auto st = up_->SendPacket(step); !st) {
            Log("cannot step out of " + ExceptionName(*first) + ": " + st.error().message);
            return {};
        }
        ++steps;
        const auto left = std::chrono::duration_cast<gdb::Millis>(deadline - gdb::Clock::now());
        auto stop = up_->WaitForStop(std::max(left, gdb::Millis(1)));
        Status ended;
        if (!stop) {
            ended = stop.error();
        } else if (!*stop) {
            // The step did not end in time (a sleeping core): stopped by hand.
            if (auto halted = up_->Interrupt(); !halted)
                ended = halted.error();
        }
        if (!ended) {
            Log("cannot step out of " + ExceptionName(*first) + ": " + ended.error().message);
            return {};
        }
        now = exception();
        if (!now || *now == 0)
            break;
    }
    if (now && *now == 0) {
        Log("the interrupt stopped the CPU in " + ExceptionName(*first) +
            "; stepped out to thread mode (" + std::to_string(steps) + " steps)");
        return {};
    }
    const std::string where = now ? ExceptionName(*now) : std::string("an exception handler");
    Log("the interrupt stopped the CPU in " + ExceptionName(*first) + "; still in " + where +
        " after " + std::to_string(steps) + " steps");
    return "velto gdbserver: the CPU is in " + where + " (handler mode), and " +
           std::to_string(steps) + " steps did not leave it within " +
           std::to_string(kStepOutTime.count()) +
           " ms; the GDB server shows no PSP, so the running task's outer frames are "
           "unavailable\n";
}

bool Session::FileIoReply(const std::string& p) {
    if (!fileIoPending_ || !gdb::IsResume(p)) {
        Log("refused gdb's '" + Brief(p) + "': no File-I/O request of the target waits for it");
        return SendToGdb("E01");
    }
    fileIoPending_ = false;
    return Resume(p);
}

void Session::LetGo() {
    if (!up_ || !options_.upstream.runs || !up_->connected() ||
        up_->state() != gdb::TargetState::kHalted)
        return;
    if (options_.keepHalted) {
        Log("stopping with gdb attached; the target stays halted (--keep-halted)");
        return;
    }
    up_->LimitTo(gdb::After(kLetGo));
    if (auto st = up_->Continue(); !st) {
        Log("stopping with gdb attached; cannot resume the target: " + st.error().message);
        return;
    }
    Log("stopping with gdb attached; resumed the target (--keep-halted leaves it halted)");
}

// gdb's 'D', passed on in the form the upstream takes: a server that an
// earlier client put into multiprocess mode (QEMU keeps it for every later
// connection) refuses a bare 'D' and wants the process, which its thread
// ids name ("p1.1"); QEMU's one process is 1.
Result<std::string> Session::DetachUpstream(const std::string& packet) {
    auto reply = up_->Transact(packet);
    if (!reply || packet != "D" || !reply->starts_with('E'))
        return reply;
    uint32_t pid = 1;
    if (const auto& stop = up_->lastStop()) {
        const std::string* thread = stop->Find("thread");
        if (thread && thread->starts_with('p')) {
            if (auto p = gdb::ParseHexU32(thread->substr(1, thread->find('.') - 1)))
                pid = *p;
        }
    }
    return up_->Transact("D;" + gdb::HexU32(pid));
}

bool Session::Detach(const std::string& p) {
    auto reply = DetachUpstream(p);
    if (!reply)
        return UpstreamFailed(reply.error(), p);
    if (*reply == "OK")
        Log(options_.upstream.runs ? "gdb detached; the GDB server resumes the target (QEMU does)"
                                   : "gdb detached from the crash dump");
    return SendToGdb(*reply);
}

// A proxy stands in front of a target that other tools may also use, so
// gdb's kill ('k', "vKill") detaches instead of ending it (QEMU would
// exit): the target resumes as after gdb's detach. 'k' has no reply.
bool Session::Kill(const std::string& p) {
    auto reply = DetachUpstream("D");
    if (!reply)
        Log("the GDB server failed on the detach for gdb's kill: " + reply.error().message);
    else if (*reply != "OK")
        Log("the GDB server refused the detach for gdb's kill (" + Brief(*reply) + ")");
    if (p != "k")
        (void)SendToGdb("OK");
    Log(options_.upstream.runs
            ? "gdb asked to kill the target; detached from it instead (the target resumes); "
              "ending the session"
            : "gdb asked to kill the target; a crash dump has nothing to end: detached; ending "
              "the session");
    return false;
}

// '!': extended mode, which 'R' needs; the upstream's answer tells.
bool Session::Extended(const std::string& p) {
    auto reply = up_->Transact(p);
    if (!reply)
        return UpstreamFailed(reply.error(), p);
    extendedMode_ = *reply == "OK";
    return SendToGdb(*reply);
}

// 'R': restart, which has no reply, in extended mode only. A server outside
// extended mode (QEMU's, the crash dump's) answers it, and that answer
// would be taken for the next request's: gdb is told it is not supported.
// One that sends something at once all the same has it dropped here.
bool Session::Restart(const std::string& p) {
    if (!extendedMode_) {
        Log("refused gdb's '" + Brief(p) +
            "': a restart needs extended mode, which the GDB server has not accepted");
        return SendToGdb("");
    }
    if (auto st = up_->SendPacket(p); !st)
        return UpstreamFailed(st.error(), p);
    for (;;) {
        auto unprompted = up_->ReceivePacket(kRestartSettle);
        if (!unprompted)
            return UpstreamFailed(unprompted.error(), p);
        if (!*unprompted)
            return true;
        Log("dropped the GDB server's '" + Brief(**unprompted) +
            "' after a restart, which has "
            "no reply");
    }
}

}  // namespace velto::proxy
