// SPDX-License-Identifier: Apache-2.0
#include "cli/triage_workers.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <optional>

namespace velto::cli {
namespace {

// Dumps sent ahead to each worker, enough to keep it busy; and the bytes of
// paths sent ahead to a busy worker at most fill the smallest pipe Linux
// makes (one page), so that sending never waits on a worker that waits on
// velto to read its lines.
constexpr size_t kAhead = 8;
constexpr size_t kAheadBytes = 4096;

struct Worker {
    pid_t pid = -1;
    int dumps = -1;                // the write end of the pipe of paths to it
    std::FILE* lines = nullptr;    // the read end of the pipe of its lines
    std::deque<std::string> sent;  // paths sent, whose lines are still to come
    size_t sentBytes = 0;

    // Whether path may be sent now: always to an idle worker, which reads it.
    bool Takes(const std::string& path) const {
        return sent.empty() || (sent.size() < kAhead && sentBytes + path.size() + 1 <= kAheadBytes);
    }
};

Error SysError(const std::string& what) {
    return MakeError(Errc::kIo, what + ": " + std::strerror(errno));
}

bool WriteAll(int fd, std::string_view text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Sends a path (NUL-terminated: a path may hold any other byte). A worker
// that has died makes the write fail with EPIPE, not a SIGPIPE of velto's:
// its dumps are then resent to its replacement.
void Send(Worker& worker, const std::string& path) {
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe, &old);
    const bool sent = WriteAll(worker.dumps, std::string_view(path.c_str(), path.size() + 1));
    if (!sent && errno == EPIPE) {
        const timespec now{};
        ::sigtimedwait(&pipe, nullptr, &now);  // the SIGPIPE of this write
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// The worker's life: a line for each path it is sent, until the pipe ends.
[[noreturn]] void Work(int in, int out, const AnalyseFn& analyse, unsigned seconds) {
    // A dump that hangs ends the worker: SIGALRM, whatever the caller had
    // made of it.
    ::signal(SIGALRM, SIG_DFL);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    std::FILE* paths = ::fdopen(in, "r");
    if (paths == nullptr) {
        ::_exit(1);
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    ssize_t n = 0;
    while ((n = ::getdelim(&buffer, &capacity, '\0', paths)) > 0) {
        const std::string dump(buffer, static_cast<size_t>(n - 1));
        ::alarm(seconds);
        std::string text;
        try {
            text = triage::LineText(analyse(dump));
        } catch (const std::exception& e) {
            text = triage::LineText(
                triage::ErrorLine(dump, std::string("analysis failed: ") + e.what()));
        }
        ::alarm(0);
        if (!WriteAll(out, text + "\n")) {
            ::_exit(1);
        }
    }
    ::_exit(0);
}

void CloseEnds(Worker& worker) {
    if (worker.dumps >= 0) {
        ::close(worker.dumps);
        worker.dumps = -1;
    }
    if (worker.lines != nullptr) {
        std::fclose(worker.lines);
        worker.lines = nullptr;
    }
}

// Starts worker k; the child keeps no end of the other workers' pipes (a
// worker holding another's path pipe would keep it from ever ending).
Status Start(std::vector<Worker>& workers, size_t k, const AnalyseFn& analyse, unsigned seconds) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0) {
        return SysError("cannot make a pipe for a worker");
    }
    if (::pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return SysError("cannot make a pipe for a worker");
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        for (const int fd : {in[0], in[1], out[0], out[1]}) {
            ::close(fd);
        }
        return SysError("cannot start a worker process");
    }
    if (pid == 0) {
        ::close(in[1]);
        ::close(out[0]);
        for (Worker& other : workers) {
            if (other.dumps >= 0) {
                ::close(other.dumps);
            }
            if (other.lines != nullptr) {
                ::close(::fileno(other.lines));
            }
        }
        Work(in[0], out[1], analyse, seconds);
    }
    ::close(in[0]);
    ::close(out[1]);
    Worker& worker = workers[k];
    worker.pid = pid;
    worker.dumps = in[1];
    worker.lines = ::fdopen(out[0], "r");
    if (worker.lines == nullptr) {
        ::close(out[0]);
        return SysError("cannot read a worker's pipe");
    }
    return {};
}

void Reap(Worker& worker, int* status) {
    while (::waitpid(worker.pid, status, 0) < 0 && errno == EINTR) {
    }
    worker.pid = -1;
}

// Why a worker ended without its line.
std::string Ended(Worker& worker, unsigned seconds) {
    int status = 0;
    Reap(worker, &status);
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGALRM) {
            return fmt::format("the analysis took longer than {} s and was stopped", seconds);
        }
        return fmt::format("the analysis crashed (signal {}: {})", sig, ::strsignal(sig));
    }
    return fmt::format("the analysis ended without a result (exit status {})",
                       WIFEXITED(status) ? WEXITSTATUS(status) : -1);
}

}  // namespace

Status RunWorkers(const NextDumpFn& next, unsigned jobs, const AnalyseFn& analyse,
                  const LineFn& take, unsigned seconds) {
    std::vector<Worker> workers(std::max(1u, jobs));
    std::deque<size_t> order;  // the worker of each dump under way, in the dumps' order
    size_t turn = 0;
    bool more = true;
    std::optional<std::string> held;  // the next dump, for a worker that cannot take it yet
    char* buffer = nullptr;
    size_t capacity = 0;
    Status status;
    while (status) {
        // Hand out dumps until every worker has its few.
        while (more) {
            auto dump = held ? std::move(held) : next();
            held.reset();
            if (!dump) {
                more = false;
                break;
            }
            const size_t k = turn % workers.size();
            if (!workers[k].Takes(*dump)) {
                held = std::move(dump);
                break;
            }
            ++turn;
            if (workers[k].pid < 0) {
                if (status = Start(workers, k, analyse, seconds); !status) {
                    break;
                }
            }
            Send(workers[k], *dump);
            workers[k].sentBytes += dump->size() + 1;
            workers[k].sent.push_back(std::move(*dump));
            order.push_back(k);
        }
        if (!status || order.empty()) {
            break;
        }
        const size_t k = order.front();
        Worker& worker = workers[k];
        order.pop_front();
        const ssize_t n = ::getline(&buffer, &capacity, worker.lines);
        const std::string dump = std::move(worker.sent.front());
        worker.sent.pop_front();
        worker.sentBytes -= dump.size() + 1;
        if (n > 0 && buffer[n - 1] == '\n') {
            take(std::string(buffer, static_cast<size_t>(n - 1)));
            continue;
        }
        // The worker died on this dump: its line says why, and a new worker
        // gets the dumps the old one had been sent after it.
        CloseEnds(worker);
        take(triage::LineText(triage::ErrorLine(dump, Ended(worker, seconds))));
        if (!worker.sent.empty()) {
            if (status = Start(workers, k, analyse, seconds); status) {
                for (const std::string& path : worker.sent) {
                    Send(worker, path);
                }
            }
        }
    }
    std::free(buffer);
    // The path pipes end: each worker finishes and exits.
    for (Worker& worker : workers) {
        CloseEnds(worker);
        if (worker.pid > 0) {
            if (!status) {
                ::kill(worker.pid, SIGKILL);
            }
            Reap(worker, nullptr);
        }
    }
    return status;
}

}  // namespace velto::cli
