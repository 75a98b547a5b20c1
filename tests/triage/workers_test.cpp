// SPDX-License-Identifier: Apache-2.0
// velto triage's worker processes: every dump gets its line, in the dumps'
// order, whatever its analysis does to its worker.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <stdexcept>

#include "cli/triage_workers.h"

namespace {

TEST(TriageWorkers, ACrashOrAHangCostsOnlyItsDump) {
    // Good dumps stand between and after the failing ones, so a lost or misplaced line shows up in
    // the order.
    std::vector<std::string> dumps = {"d0", "crash", "d2", "hang", "d4", "throw", "d6", "d7", "d8"};
    // Paths long enough that a few of them fill a pipe's smallest buffer.
    for (const char c : {'a', 'b', 'c', 'd'}) {
        dumps.push_back(std::string(3000, c));
    }
    // Runs in a worker process, so the SIGKILL ends that worker and not the test.
    const auto analyse = [](const std::string& dump) {
        if (dump == "crash") {
            ::raise(SIGKILL);
        }
        if (dump == "hang") {
            // pause returns after a handled signal, so only the loop makes this a true hang.
            for (;;) {
                ::pause();
            }
        }
        if (dump == "throw") {
            throw std::runtime_error("bad input");
        }
        velto::triage::DumpLine line;
        line.dump = dump;
        line.signature = "s";
        line.group = "g";
        return line;
    };
    std::vector<std::string> seen;
    std::map<std::string, std::string> errors;
    // Collects each line in the order it is handed over, and keeps error texts by dump.
    const auto take = [&](const std::string& text) {
        auto line = nlohmann::json::parse(text);
        seen.push_back(line["dump"]);
        if (line.contains("error")) {
            errors[line["dump"]] = line["error"];
        }
    };
    // With one worker, the dumps after a crash need a new worker to take over. With three, later
    // dumps can finish before the hang times out, yet must still be handed over in order.
    for (const unsigned jobs : {1u, 3u}) {
        seen.clear();
        errors.clear();
        size_t at = 0;
        const auto next = [&]() -> std::optional<std::string> {
            return at < dumps.size() ? std::optional(dumps[at++]) : std::nullopt;
        };
        // The last argument is the time limit for a dump in seconds, the "1 s" in the hang's
        // message.
        ASSERT_TRUE(velto::cli::RunWorkers(next, jobs, analyse, take, 1));
        EXPECT_EQ(seen, dumps) << jobs << " workers";
        // Exactly the three bad dumps fail; their neighbours must not be charged with an error.
        ASSERT_EQ(errors.size(), 3u) << jobs << " workers";
        EXPECT_NE(errors["crash"].find("crashed (signal 9"), std::string::npos) << errors["crash"];
        EXPECT_NE(errors["hang"].find("longer than 1 s"), std::string::npos) << errors["hang"];
        EXPECT_NE(errors["throw"].find("bad input"), std::string::npos) << errors["throw"];
    }
}

}  // namespace
