// SPDX-License-Identifier: Apache-2.0
#include "host/live/qemu.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "host/gdb/socket.h"

namespace velto::live {
namespace {

using Clock = std::chrono::steady_clock;

// Children that a fatal signal must take down with us (async-signal-safe
// bookkeeping: a fixed table of pids).
constexpr size_t kMaxChildren = 16;
// Zero marks a free slot. Slots are claimed and released by compare-exchange alone, because a
// handler that waited for a lock held by the interrupted thread would never return.
std::array<std::atomic<pid_t>, kMaxChildren> g_children{};
std::atomic<bool> g_handlersInstalled{false};

// The children get SIGKILL because a handler cannot wait out a grace period. Restoring the default
// action and raising the signal again makes this process end by that same signal, so its parent
// sees the true cause.
void KillChildrenAndDie(int signo) {
    for (auto& child : g_children) {
        const pid_t pid = child.load();
        if (pid > 0) {
            ::kill(pid, SIGKILL);
        }
    }
    ::signal(signo, SIG_DFL);
    ::raise(signo);
}

void InstallSignalHandlers() {
    if (g_handlersInstalled.exchange(true)) {
        return;
    }
    for (int signo : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        struct sigaction current {};
        ::sigaction(signo, nullptr, &current);
        // An ignored signal counts as handled too: under nohup, SIGHUP is SIG_IGN and stays that
        // way.
        if (current.sa_handler != SIG_DFL) {
            continue;  // the program handles it itself
        }
        struct sigaction action {};
        action.sa_handler = KillChildrenAndDie;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(signo, &action, nullptr);
    }
}

void Register(pid_t pid) {
    for (auto& child : g_children) {
        // A failed exchange overwrites this variable with the slot's content, so it must be zero
        // again for each slot.
        pid_t none = 0;
        if (child.compare_exchange_strong(none, pid)) {
            return;
        }
    }
}

void Unregister(pid_t pid) {
    for (auto& child : g_children) {
        pid_t expected = pid;
        child.compare_exchange_strong(expected, 0);
    }
}

}  // namespace

uint16_t FreeLoopbackPort() {
    // Port 0 lets the kernel choose. The listener is local to this call, so the port is not held
    // for the caller.
    auto listener = gdb::Listener::Listen("127.0.0.1", 0);
    return listener ? listener->port() : 0;
}

Qemu& Qemu::operator=(Qemu&& other) noexcept {
    // The child owned so far is stopped before its pid is overwritten, or nobody would reap it.
    // Without the self check, an assignment to itself would end its own QEMU.
    if (this != &other) {
        Stop();
        pid_ = std::exchange(other.pid_, -1);
        port_ = other.port_;
    }
    return *this;
}

bool Qemu::Alive() {
    if (pid_ <= 0) {
        return false;
    }
    int status = 0;
    const pid_t got = ::waitpid(pid_, &status, WNOHANG);
    // waitpid gives 0 while the child runs. The pid itself means it has ended and is now reaped,
    // and ECHILD that it was reaped elsewhere. Either way the number is forgotten, since the
    // kernel may give it to another process.
    if (got == pid_ || (got < 0 && errno == ECHILD)) {
        Unregister(pid_);
        pid_ = -1;
        return false;
    }
    return true;
}

void Qemu::Stop() {
    if (pid_ <= 0) {
        return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
    int status = 0;
    pid_t got = 0;
    // Polls every 10 ms for at most a second. An error (-1) also ends the loop, and then no
    // SIGKILL follows.
    while ((got = ::waitpid(pid_, &status, WNOHANG)) == 0 && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still 0 means the deadline passed with the child running. SIGKILL cannot be caught, so the
    // wait after it may block.
    if (got == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    Unregister(pid_);
    pid_ = -1;
}

namespace {

// versatilepb and vexpress-a9 have a sound card (a PL041 with its codec).
// Without an audio backend of its own QEMU probes PulseAudio, JACK, SDL and
// ALSA and prints every failure (QEMU_AUDIO_DRV=none still leaves the module messages); a
// silent backend given to the card keeps QEMU quiet.
void AddSilentAudio(std::vector<std::string>& args) {
    const bool soundCard = std::ranges::find(args, "versatilepb") != args.end() ||
                           std::ranges::find(args, "vexpress-a9") != args.end();
    // A caller that passes its own -audiodev keeps full control of the sound setup.
    if (soundCard && std::ranges::find(args, "-audiodev") == args.end()) {
        args.insert(args.end(), {"-audiodev", "none,id=snd", "-global", "pl041.audiodev=snd"});
    }
}

}  // namespace

Result<Qemu> Qemu::Spawn(const QemuOptions& options, uint16_t port) {
    std::vector<std::string> args = {options.executable};
    args.insert(args.end(), options.machine.begin(), options.machine.end());
    AddSilentAudio(args);
    args.emplace_back("-kernel");
    args.push_back(options.kernel.string());
    args.emplace_back("-S");
    args.emplace_back("-gdb");
    args.push_back(fmt::format("tcp:127.0.0.1:{}", port));
    // These pointers lead into the strings of args, which must not change from here until execvp.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    const std::string log = options.log.empty() ? "/dev/null" : options.log.string();

    // A close-on-exec pipe tells an exec failure apart from QEMU's own exit.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        return MakeError(Errc::kIo, fmt::format("cannot start QEMU: {}", std::strerror(errno)));
    }
    InstallSignalHandlers();
    // Taken before the fork so that the child can compare it with getppid. If the parent died
    // before prctl took effect, no death signal would come, and the child must exit by itself.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return MakeError(Errc::kIo, fmt::format("cannot start QEMU: {}", std::strerror(errno)));
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        ::setpgid(0, 0);  // the terminal's ^C goes to velto, which stops QEMU
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in >= 0) {
            ::dup2(in, STDIN_FILENO);
        }
        if (out >= 0) {
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
        }
        ::setenv("QEMU_AUDIO_DRV", "none", 1);
        ::execvp(argv[0], argv.data());
        // Saved at once, as the write below may change errno.
        const int error = errno;
        (void)!::write(report[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(report[1]);
    int error = 0;
    ssize_t n;
    // The parent's write end must be closed by now, or this read would never see the end of the
    // pipe. A successful exec closes the child's end and the read gives 0 bytes; a failed one
    // delivers the errno value.
    do {
        n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n == sizeof error) {
        ::waitpid(pid, nullptr, 0);
        return MakeError(Errc::kIo, fmt::format("cannot run {}: {} (install qemu-system-arm)",
                                                options.executable, std::strerror(error)));
    }
    Register(pid);
    return Qemu(pid, port);
}

}  // namespace velto::live
