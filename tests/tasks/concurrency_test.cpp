// SPDX-License-Identifier: Apache-2.0
// Task-window updates and snapshot readers on real threads: a second update
// cuts a running walk short, gives up after the bounded wait, and no reader
// ever sees a record that a concurrent walk releases.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "plugin/platform.h"
#include "plugin/state.h"
#include "tasks/tasks.h"
#include "tests/tasks/kernel_fixture.h"

namespace {

using kernel::TaskAddr;

// Polls cond every millisecond for at most 10 s of real time.
template <typename Cond>
bool WaitFor(Cond cond) {
    for (int i = 0; i < 10000; ++i) {
        if (cond()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

int CountOf(const std::vector<std::string>& calls, const std::string& text) {
    int n = 0;
    for (const std::string& call : calls) {
        n += call == text ? 1 : 0;
    }
    return n;
}

class ConcurrencyTest : public kernel::KernelTest {};

TEST_F(ConcurrencyTest, SecondUpdateCutsTheRunningWalkShort) {
    kernel::WriteChain(host, 20);
    const uint32_t trigger = TaskAddr(3) + kernel::OFF_PNEXT;
    std::atomic<bool> fired{false};
    std::atomic<bool> abortSeen{false};
    std::atomic<int> secondResult{99};
    std::thread second;
    host.OnRead([&](uint32_t address, uint32_t) {
        if (address != trigger || fired.exchange(true)) {
            return;
        }
        // The second update starts while this walk holds the snapshot lock.
        second = std::thread([&] { secondResult = WINDOW_Update(); });
        abortSeen = WaitFor([] { return pluginState.updateAbort.load() != 0; });
    });

    EXPECT_EQ(WINDOW_Update(), 0);
    ASSERT_TRUE(fired.load());
    second.join();
    host.OnRead(nullptr);
    EXPECT_TRUE(abortSeen.load());
    EXPECT_EQ(secondResult.load(), 0);

    // The first walk stopped after task 3's fixed reads; the second read all.
    const std::vector<std::string> reads = host.CallTexts("ReadMemory");
    EXPECT_EQ(CountOf(reads, kernel::Read(trigger, 4)), 2);
    EXPECT_EQ(CountOf(reads, kernel::Read(TaskAddr(3) + kernel::OFF_NAME, 4)), 1);
    EXPECT_EQ(CountOf(reads, kernel::Read(TaskAddr(4), 4)), 1);
    EXPECT_EQ(host.Rows().size(), 21u);
    EXPECT_EQ(host.Cell(19, 0), "Task19");
    EXPECT_EQ(host.Cell(20, 0), "Idle");
    EXPECT_EQ(pluginState.updateBusy.load(), 0u);
    EXPECT_EQ(pluginState.updateAbort.load(), 0u);
    EXPECT_EQ(RTOS_GetNumThreads(), 20);
}

std::atomic<uint64_t> fakeNow{0};
// Each reading advances the clock by a quarter second.
uint64_t FakeClock() {
    return fakeNow += 250;
}

TEST_F(ConcurrencyTest, SecondUpdateGivesUpAfterSixSeconds) {
    kernel::WriteChain(host, 5);
    PLAT_SetClockForTest(FakeClock);
    const uint32_t stall = TaskAddr(1) + kernel::OFF_PNEXT;
    std::atomic<bool> stalled{false};
    std::atomic<bool> release{false};
    host.OnRead([&](uint32_t address, uint32_t) {
        if (address == stall && !stalled.exchange(true)) {
            WaitFor([&] { return release.load(); });
        }
    });
    std::atomic<int> firstResult{99};
    std::thread first([&] { firstResult = WINDOW_Update(); });
    ASSERT_TRUE(WaitFor([&] { return stalled.load(); }));

    // The first update is stuck in a host call, holding the snapshot lock.
    host.ClearCalls();
    const uint64_t before = fakeNow.load();
    EXPECT_EQ(WINDOW_Update(), -1);
    const uint64_t waited = fakeNow.load() - before;
    EXPECT_GE(waited, 6000u);
    EXPECT_LE(waited, 6000u + 2 * 250u);
    EXPECT_EQ(host.CallTexts(), (std::vector<std::string>{"GetTaskWindow(0)"}));
    EXPECT_EQ(pluginState.updateAbort.load(), 0u);
    EXPECT_EQ(pluginState.updateBusy.load(), 1u);

    // With the abort withdrawn, the first update completes in full.
    release = true;
    first.join();
    host.OnRead(nullptr);
    EXPECT_EQ(firstResult.load(), 0);
    EXPECT_EQ(host.Rows().size(), 6u);
    EXPECT_EQ(host.Cell(4, 0), "Task4");
    EXPECT_EQ(pluginState.updateBusy.load(), 0u);
}

// Updates, refreshing thread queries, thread-info readers and a reader that
// walks the records the way a register request does, all at once. A reader
// that saw a released record would trip the address sanitizer, or read a
// wrong id or name.
TEST_F(ConcurrencyTest, ReadersNeverSeeReleasedRecords) {
    constexpr int kTasks = 8;
    constexpr int kRounds = 25;
    kernel::WriteChain(host, kTasks);
    host.OnRead([](uint32_t, uint32_t) { std::this_thread::yield(); });
    auto validId = [](uint32_t id, int& k) {
        k = static_cast<int>((id - TaskAddr(0)) / kernel::TASK_STRIDE);
        return k >= 0 && k < kTasks && id == TaskAddr(k);
    };

    std::atomic<int> bad{0};
    std::atomic<int> writersLeft{3};
    std::vector<std::thread> threads;
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                RTOS_OnStateChange(0);
            }
            --writersLeft;
        });
    }
    threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
            {
                SNAPSHOT_GUARD guard;
                pluginState.refreshPending = 1;
            }
            const int n = RTOS_GetNumThreads();
            bad += n < 0 || n > kTasks ? 1 : 0;
        }
        --writersLeft;
    });
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (writersLeft.load() > 0) {
                const int n = RTOS_GetNumThreads();
                for (int i = 0; i <= n; ++i) {
                    THREAD_INFO info{};
                    if (RTOS_GetThreadInfo(i, &info) != 0) {
                        continue;  // the snapshot shrank meanwhile
                    }
                    int k = 0;
                    bad +=
                        validId(info.id, k) && std::string(info.name) == "Task" + std::to_string(k)
                            ? 0
                            : 1;
                }
                bad += RTOS_GetCurrentThreadId() == TaskAddr(0) ? 0 : 1;
            }
        });
    }
    threads.emplace_back([&] {
        while (writersLeft.load() > 0) {
            SNAPSHOT_GUARD guard;
            for (int i = 0; i < pluginState.taskCount; ++i) {
                const TASK_INFO* record = pluginState.tasks[i];
                int k = 0;
                bad += record != nullptr && validId(record->id, k) &&
                               record->pStack == kernel::StackAddr(k) + 0x80 &&
                               std::string(record->nameText) == "Task" + std::to_string(k)
                           ? 0
                           : 1;
            }
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    host.OnRead(nullptr);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(pluginState.updateBusy.load(), 0u);

    RTOS_OnStateChange(0);
    EXPECT_EQ(RTOS_GetNumThreads(), kTasks);
    EXPECT_EQ(host.Rows().size(), static_cast<size_t>(kTasks + 1));
}

}  // namespace
