#include "cli/triage_workers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

namespace velto::cli {
namespace {

struct Worker {
    pid_t pid = -1;
    std::FILE* lines = nullptr;  // the read end of its pipe
};

Error SysError(const std::string& what) {
    return MakeError(Errc::kIo, what + ": " + std::strerror(errno));
}

bool WriteAll(int fd, const std::string& text) {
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

// The worker's life: dumps first, first + step, ... one line each.
[[noreturn]] void Work(int fd, const std::vector<std::string>& dumps, size_t first, size_t step,
                       const AnalyseFn& analyse, unsigned seconds) {
    // A dump that hangs ends the worker: SIGALRM, whatever the caller had
    // made of it.
    ::signal(SIGALRM, SIG_DFL);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    ::sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
    for (size_t i = first; i < dumps.size(); i += step) {
        ::alarm(seconds);
        std::string text;
        try {
            text = triage::LineText(analyse(dumps[i]));
        } catch (const std::exception& e) {
            text = triage::LineText(
                triage::ErrorLine(dumps[i], std::string("analysis failed: ") + e.what()));
        }
        ::alarm(0);
        if (!WriteAll(fd, text + "\n")) {
            ::_exit(1);
        }
    }
    ::_exit(0);
}

Result<Worker> Start(const std::vector<std::string>& dumps, size_t first, size_t step,
                     const AnalyseFn& analyse, unsigned seconds) {
    int fds[2];
    if (::pipe(fds) != 0) {
        return SysError("cannot make a pipe for a worker");
    }
    std::fflush(nullptr);  // nothing buffered is written twice
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return SysError("cannot start a worker process");
    }
    if (pid == 0) {
        ::close(fds[0]);
        Work(fds[1], dumps, first, step, analyse, seconds);
    }
    ::close(fds[1]);
    Worker worker{pid, ::fdopen(fds[0], "r")};
    if (worker.lines == nullptr) {
        ::close(fds[0]);
        return SysError("cannot read a worker's pipe");
    }
    return worker;
}

// Why a worker ended without its line.
std::string Ended(Worker& worker, unsigned seconds) {
    int status = 0;
    while (::waitpid(worker.pid, &status, 0) < 0 && errno == EINTR) {
    }
    worker.pid = -1;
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

void Stop(Worker& worker) {
    if (worker.lines != nullptr) {
        std::fclose(worker.lines);
        worker.lines = nullptr;
    }
    if (worker.pid > 0) {
        ::kill(worker.pid, SIGKILL);
        while (::waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        worker.pid = -1;
    }
}

}  // namespace

Status RunWorkers(const std::vector<std::string>& dumps, unsigned jobs, const AnalyseFn& analyse,
                  const LineFn& take, unsigned seconds) {
    const size_t step = std::max<size_t>(1, std::min<size_t>(jobs, dumps.size()));
    std::vector<Worker> workers(step);
    const auto stopAll = [&] {
        for (Worker& worker : workers) {
            Stop(worker);
        }
    };
    for (size_t k = 0; k < step && k < dumps.size(); ++k) {
        auto started = Start(dumps, k, step, analyse, seconds);
        if (!started) {
            stopAll();
            return started.error();
        }
        workers[k] = *started;
    }
    char* buffer = nullptr;
    size_t capacity = 0;
    Status status;
    for (size_t i = 0; i < dumps.size(); ++i) {
        Worker& worker = workers[i % step];
        const ssize_t n = ::getline(&buffer, &capacity, worker.lines);
        if (n > 0 && buffer[n - 1] == '\n') {
            take(std::string(buffer, static_cast<size_t>(n - 1)));
            continue;
        }
        // The worker died on dump i: that dump's line says why, and a new
        // worker goes on with the rest of its share.
        std::fclose(worker.lines);
        worker.lines = nullptr;
        take(triage::LineText(triage::ErrorLine(dumps[i], Ended(worker, seconds))));
        if (i + step < dumps.size()) {
            auto started = Start(dumps, i + step, step, analyse, seconds);
            if (!started) {
                status = started.error();
                break;
            }
            worker = *started;
        }
    }
    std::free(buffer);
    for (Worker& worker : workers) {
        if (worker.lines != nullptr) {
            std::fclose(worker.lines);
            worker.lines = nullptr;
        }
        if (worker.pid > 0) {
            while (::waitpid(worker.pid, nullptr, 0) < 0 && errno == EINTR) {
            }
            worker.pid = -1;
        }
    }
    if (!status) {
        stopAll();
    }
    return status;
}

}  // namespace velto::cli
