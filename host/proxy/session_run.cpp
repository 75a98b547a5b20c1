// SPDX-License-Identifier: Apache-2.0
// Run control: resumes, the wait for the stop with gdb's interrupt passed
// on as soon as it comes, reset and kill.
#include <poll.h>

#include "host/gdb/codec.h"
#include "host/gdb/packets.h"
#include "host/proxy/features.h"
#include "host/proxy/session.h"
#include "host/text_escape.h"

namespace velto::proxy {
namespace {

constexpr gdb::Millis kRunningPoll{100};  // how often the wait looks at the stop flag
// How long a restart's unprompted output is waited for.
constexpr gdb::Millis kRestartSettle{200};

}  // namespace

bool Session::Resume(const std::string& packet) {
    fileIoPending_ = false;
    if (!UpstreamOffers(up_->features().raw, packet))
        return NotOffered(packet);  // 'bc', 'bs' without reverse execution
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
                const std::string stop = ThreadStop(*up_->lastStop());
                return SendWarnings() && SendToGdb(stop);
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

bool Session::FileIoReply(const std::string& p) {
    if (!fileIoPending_ || !gdb::IsResume(p)) {
        Log("refused gdb's '" + Brief(p) + "': no File-I/O request of the target waits for it");
        return SendToGdb("E01");
    }
    fileIoPending_ = false;
    return Resume(p);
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
