// SPDX-License-Identifier: Apache-2.0
#include "host/live/boot.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace velto::live {
namespace {

using Clock = std::chrono::steady_clock;

// The last non-empty line of a file, for error messages.
std::string LastLine(const std::filesystem::path& path) {
    // A file that cannot be opened yields no lines, so the result is then empty, the same as for
    // an empty log.
    std::ifstream in(path);
    std::string line, last;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            last = line;
        }
    }
    return last;
}

}  // namespace

Result<Booted> BootFirmware(const QemuOptions& options, const LiveOptions& live, gdb::Millis wait) {
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as no
    // firmware.
    if (!std::filesystem::is_regular_file(options.kernel, ec)) {
        return MakeError(Errc::kIo, fmt::format("no firmware at '{}'", options.kernel.string()));
    }
    // Loaded before any process is started, so an unusable program is reported without a QEMU run.
    auto symbols = LoadProgramSymbols(options.kernel);
    if (!symbols) {
        return symbols.error();
    }
    const auto start = Clock::now();
    // One deadline covers all attempts together; a new start does not get a fresh wait.
    const auto deadline = start + wait;
    std::string lastProblem = "no free port on 127.0.0.1";
    int attempts = 0;
    bool ended = false;  // the last attempt's QEMU ended by itself
    for (; attempts < 3 && Clock::now() < deadline; ++attempts) {
        const uint16_t port = FreeLoopbackPort();
        if (port == 0) {
            // Uses up an attempt as well, so a lack of ports cannot loop until the deadline.
            continue;
        }
        auto qemu = Qemu::Spawn(options, port);
        if (!qemu) {
            return qemu.error();
        }
        while (Clock::now() < deadline) {
            // Asked before each connect, so a process that has ended is noticed at once instead of
            // being polled until the deadline.
            if (!qemu->Alive()) {
                const std::string line = options.log.empty() ? "" : LastLine(options.log);
                lastProblem = line.empty() ? "QEMU ended at start-up" : "QEMU: " + line;
                ended = true;
                break;  // perhaps the port was taken meanwhile: try another
            }
            gdb::ClientOptions client = live.client;
            const auto left =
                std::chrono::duration_cast<gdb::Millis>(deadline - Clock::now()) + gdb::Millis(1);
            // The cast drops fractions of a millisecond, and the one added makes up for it: with
            // 0.4 ms left the limit is 1 ms, not 0. A stub that does not answer thus cannot hold
            // the call much past the deadline.
            client.connectTimeout = std::min(client.connectTimeout, left);
            auto connected = gdb::Client::Connect("127.0.0.1", port, client);
            if (connected) {
                auto target =
                    LiveTarget::Attach(std::move(*symbols), std::move(*connected), live.cache);
                // The symbols are moved out only on this path, which returns, so every retry
                // before it still has them.
                return Booted{std::move(*qemu), std::move(target)};
            }
            // Only kConnect is worth another try, as the stub may not be listening yet. Any other
            // failure ends the boot.
            if (connected.error().code != Errc::kConnect) {
                return MakeError(Errc::kIo, fmt::format("QEMU's gdbstub on 127.0.0.1:{}: {}", port,
                                                        connected.error().message));
            }
            lastProblem = connected.error().message;
            ended = false;
            std::this_thread::sleep_for(gdb::Millis(20));
        }
    }
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    // Two endings: QEMU gave up by itself, told with its last log line and the number of starts,
    // or it ran on without a reachable stub until the time was over.
    if (ended) {
        return MakeError(Errc::kIo, fmt::format("{} ({} {} in {} ms)", lastProblem, attempts,
                                                attempts == 1 ? "start" : "starts", waited));
    }
    return MakeError(Errc::kIo, fmt::format("QEMU did not start its gdbstub within {} ms ({})",
                                            waited, lastProblem));
}

}  // namespace velto::live
