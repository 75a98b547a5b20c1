// SPDX-License-Identifier: Apache-2.0
// Fault-injection sweep: each host callback call of a scenario fails in turn
// (and each memory read, in turn, delivers only half of what was asked).
//
// A scenario is a host session on a kernel of three tasks: init, attach,
// window updates, thread queries and register requests, in two orders (the
// first refresh through the window, or through the thread queries). It runs
// once cleanly to count the calls of each callback; then once per call with
// that one call failing. Every run must
// - get one of its documented values from every entry;
// - after each update whose faults hit no window callback, leave the window
//   with one row per task of the snapshot plus "Idle", each row showing its
//   task's id;
// - recover: with the faults gone, a new attach and update give exactly the
//   window of the clean run.
// Leaks are left to the sanitizer build, which runs this test too.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "entry/entries.h"
#include "plugin/state.h"
#include "regs/regs.h"
#include "tasks/tasks.h"
#include "tests/support/fake_host.h"

namespace {

constexpr const char* kMembers[] = {"pNext",     "pStack",         "Timeout",        "Stat",
                                    "Priority",  "Events",         "EventMask",      "pPrev",
                                    "Name",      "NumActivations", "NumPreemptions", "StackSize",
                                    "pStackBot", "ExecTotal",      "ExecLast",       "Load",
                                    "Id"};
constexpr int kMemberCount = sizeof kMembers / sizeof kMembers[0];

constexpr uint32_t kGlobal = 0x20000100;
constexpr uint32_t kTasks = 0x20000200;   // 0x80 apart
constexpr uint32_t kNames = 0x20000400;   // 0x20 apart
constexpr uint32_t kStacks = 0x20001000;  // 0x400 apart
constexpr uint32_t kStackSize = 0x180;
constexpr uint32_t kFrameOffset = 0x100;  // pStack above pStackBot
constexpr uint32_t kPortSymbol = 0x08000400;
constexpr int kTaskCount = 3;
const char* const kTaskNames[kTaskCount] = {"Main", "Worker", "Idle loop"};

struct Port {
    const char* name;
    const char* probe;
    uint32_t version;
};

const Port kPorts[] = {
    {"CortexM", "OS_SwitchAfterISR_CortexM", 42200},
    {"CortexM3", "OS_SwitchAfterISR_CortexM3", 38802},
    {"CortexM4F", "OS_SwitchAfterISR_CortexM4F", 42200},
    {"CortexM4FEarly", "OS_SwitchAfterISR_CortexM4F", 38802},
    {"ARM", "OS_SwitchAfterISR_ARM", 38802},
};

uint32_t TaskAddress(int i) {
    return kTasks + 0x80u * static_cast<uint32_t>(i);
}

// A kernel of three tasks for the port: every member 4 bytes (Stat 1) at
// 4 x its index, the globals in OS_Global, names, stacks partly still
// holding the fill pattern, and a context frame on each stack. Task 1 is
// the running one. On the floating-point ports task 0 has a floating-point
// frame; on ARM task 0 was switched out at the after-interrupt point.
void ScriptKernel(fake::FakeHost& host, const Port& port) {
    host.SetExpressionU32("sizeof(OS_TASK_STRUCT)", 4 * kMemberCount);
    for (int m = 0; m < kMemberCount; ++m) {
        host.SetMember("OS_TASK_STRUCT", kMembers[m], 4u * static_cast<uint32_t>(m),
                       std::strcmp(kMembers[m], "Stat") == 0 ? 1 : 4);
    }
    host.SetSymbol("OS_Global", kGlobal, 16);
    host.SetMember("OS_GLOBAL_STRUCT", "pCurrentTask", 0, 4);
    host.SetMember("OS_GLOBAL_STRUCT", "pActiveTask", 4, 4);
    host.SetMember("OS_GLOBAL_STRUCT", "pTask", 8, 4);
    host.SetMember("OS_GLOBAL_STRUCT", "Time", 12, 4);
    host.SetSymbol(port.probe, kPortSymbol | 1, 4);
    host.SetSymbol("OS_Switch", kPortSymbol + 0x100, 4);
    host.SetSymbol("OS_Switch_End", kPortSymbol + 0x140, 4);
    host.SetSymbol("OS_ChangeTask_STD", 0x08000601, 4);
    host.SetSymbol("OS_ChangeTask", 0x08000701, 4);
    host.SetExpressionU32("OS_Version", port.version);

    host.WriteU32(kGlobal + 0, TaskAddress(1));
    host.WriteU32(kGlobal + 4, TaskAddress(1));
    host.WriteU32(kGlobal + 8, TaskAddress(0));
    host.WriteU32(kGlobal + 12, 123456);

    const bool fpuPort = std::strstr(port.name, "M4F") != nullptr;
    const bool arm = std::strcmp(port.name, "ARM") == 0;
    for (int i = 0; i < kTaskCount; ++i) {
        const uint32_t task = TaskAddress(i);
        const uint32_t name = kNames + 0x20u * static_cast<uint32_t>(i);
        const uint32_t stackBot = kStacks + 0x400u * static_cast<uint32_t>(i);
        const uint32_t stack = stackBot + kFrameOffset;
        const uint32_t fields[kMemberCount] = {
            i + 1 < kTaskCount ? TaskAddress(i + 1) : 0,  // pNext
            stack,
            static_cast<uint32_t>(10 * i),                // Timeout
            static_cast<uint32_t>(i == 2 ? 0x0C : 0x00),  // Stat
            static_cast<uint32_t>(100 - i),               // Priority
            0x1Fu * static_cast<uint32_t>(i),             // Events
            0xFF,
            0,
            name,
            static_cast<uint32_t>(1000 + i),  // NumActivations
            7,
            kStackSize,
            stackBot,
            5000,
            50,
            3,
            static_cast<uint32_t>(i)};
        for (int m = 0; m < kMemberCount; ++m) {
            if (std::strcmp(kMembers[m], "Stat") == 0) {
                host.WriteU8(task + 4u * static_cast<uint32_t>(m), static_cast<uint8_t>(fields[m]));
            } else {
                host.WriteU32(task + 4u * static_cast<uint32_t>(m), fields[m]);
            }
        }
        host.WriteString(name, kTaskNames[i]);
        host.Fill(stackBot, kStackSize, 0xCD);
        for (uint32_t w = 0; w < 52; ++w) {
            host.WriteU32(stack + 4 * w, 0x01000000u * static_cast<uint32_t>(i + 1) + w);
        }
        // The saved LR word: EXC_RETURN on Cortex-M (bit 4 clear: a
        // floating-point frame), the resume address or switch point on ARM.
        uint32_t lr = 0xFFFFFFFD;
        if (fpuPort && i == 0) {
            lr = 0xFFFFFFED;
        }
        if (arm) {
            lr = i == 0 ? kPortSymbol + 12 : 0x08002001;
        }
        host.WriteU32(stack + 36, lr);
        // The saved PC of task 2 lies inside the task-switch code.
        if (!arm && i == 2) {
            for (uint32_t slot : {15u, 16u, 32u}) {
                host.WriteU32(stack + 4 * slot, kPortSymbol + 0x100);
            }
        }
    }
}

// What a run is checked against.
struct Reference {
    std::set<uint32_t> ids;
    std::vector<std::vector<std::string>> cells;  // the final window
};

std::vector<std::vector<std::string>> WindowCells(const fake::FakeHost& host) {
    std::vector<std::vector<std::string>> cells;
    for (const fake::Row& row : host.Rows()) {
        cells.push_back(row.cells);
    }
    return cells;
}

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", value);
    return text;
}

bool IsWindowCallback(const std::string& callback) {
    static const std::set<std::string> window = {"GetTaskWindow", "GetRowCount", "AddColumn",
                                                 "AddRow",        "ClearRows",   "RemoveRow",
                                                 "SetCellText"};
    return window.count(callback) != 0;
}

enum Order { kWindowFirst, kQueriesFirst };

// One host session. Problems are collected as texts, so that a sweep of
// thousands of runs reports each kind of fault once with its first cause.
class Session {
  public:
    Session(fake::FakeHost& host, const Reference* reference, bool strictWindow)
        : host_(host), reference_(reference), strictWindow_(strictWindow) {}

    std::vector<std::string> problems;

    void Run(Order order) {
        Expect(RTOS_Init() == 0, "RTOS_Init result");
        Expect(RTOS_Attach() == 0, "RTOS_Attach result");
        if (order == kWindowFirst) {
            Update();
            Queries();
            Registers();
        } else {
            Queries();
            Registers();
            Update();
        }
        SWITCH_INFO info{};
        Expect(RTOS_GetSwitchInfo(&info) == 0 && info.count <= 3, "RTOS_GetSwitchInfo");
        Update();
        Queries();
    }

    // With the faults gone, the plug-in must come back to the clean window.
    void Recover() {
        host_.ClearFaults();
        Expect(RTOS_Attach() == 0, "RTOS_Attach result after the faults");
        strictWindow_ = true;
        Update();
        if (reference_ != nullptr) {
            Expect(WindowCells(host_) == reference_->cells, "window not restored after the faults");
        }
    }

  private:
    void Expect(bool ok, const std::string& what) {
        if (!ok) {
            problems.push_back(what);
        }
    }

    void Update() {
        Expect(RTOS_OnStateChange(0) == 0, "RTOS_OnStateChange result");
        if (!strictWindow_) {
            return;
        }
        const int n = pluginState.taskCount;
        const std::vector<fake::Row> rows = host_.Rows();
        Expect(n >= 0 && n <= TASKS_MAX, "taskCount out of range");
        Expect(rows.size() == static_cast<size_t>(n) + 1, "window rows not one per task plus Idle");
        if (rows.size() != static_cast<size_t>(n) + 1) {
            return;
        }
        Expect(rows.back().cells[0] == "Idle" && rows.back().cells[2] == "Idle",
               "last row not Idle");
        for (int i = 0; i < n; ++i) {
            Expect(rows[static_cast<size_t>(i)].cells[6] == Hex(pluginState.tasks[i]->id),
                   "row without its task's id");
        }
    }

    void Queries() {
        const int n = RTOS_GetNumThreads();
        Expect(n >= 0 && n <= TASKS_MAX && n == pluginState.taskCount,
               "RTOS_GetNumThreads not the snapshot's count");
        for (int i = -1; i <= n; ++i) {
            THREAD_INFO info;
            std::memset(&info, 0xA5, sizeof info);
            const int result = RTOS_GetThreadInfo(i, &info);
            const bool valid = i >= 0 && i < n;
            Expect(result == (valid ? 0 : -1), "RTOS_GetThreadInfo result");
            if (result == 0) {
                Expect(info.id == pluginState.tasks[i]->id && info.isCurrent <= 1 &&
                           strnlen(info.name, sizeof info.name) <= TASK_NAME_MAX,
                       "RTOS_GetThreadInfo record");
            }
        }
        const uint32_t current = RTOS_GetCurrentThreadId();
        if (reference_ != nullptr) {
            Expect(current == 0 || reference_->ids.count(current) != 0,
                   "RTOS_GetCurrentThreadId not 0 nor a task's id");
        }
    }

    void Registers() {
        static const char kNames[] = "R0,R4,R11,SP,LR,PC,XPSR,CPSR,S0,S16,FPSCR,CONTROL";
        constexpr int kCount = 12;
        for (int i = 0; i < kTaskCount; ++i) {
            for (int width : {4, 8}) {
                std::vector<uint8_t> values(static_cast<size_t>(kCount * width), 0xA5);
                uint8_t status[kCount];
                std::memset(status, 0xA5, sizeof status);
                const auto entry = width == 4 ? RTOS_GetThreadRegs : RTOS_GetThreadRegsWide;
                const int result =
                    entry(TaskAddress(i), nullptr, values.data(), status, kNames, kCount);
                Expect(result == 0 || result == -1, "register request result");
                for (int p = 0; p < kCount; ++p) {
                    uint32_t value;
                    uint32_t upper = 0;
                    std::memcpy(&value, &values[static_cast<size_t>(p * width)], 4);
                    if (width == 8) {
                        std::memcpy(&upper, &values[static_cast<size_t>(p * width + 4)], 4);
                    }
                    Expect(status[p] == 0 || status[p] == 0xFF, "status byte not 0 or 0xFF");
                    Expect(status[p] == 0 || value == 0, "unavailable register with a value");
                    Expect(result == 0 || status[p] == 0xFF, "failed request answered a register");
                    Expect(upper == 0, "upper half of a wide slot written");
                }
            }
        }
    }

    fake::FakeHost& host_;
    const Reference* reference_;
    bool strictWindow_;
};

struct Figures {
    int runs = 0;
    std::map<std::string, int> faults;  // per callback, short reads apart
};

// Figures of one test (one port and order).
Figures& Totals() {
    static Figures figures;
    return figures;
}

class FaultSweep : public testing::TestWithParam<std::tuple<Port, Order>> {
  protected:
    void SetUp() override {
        fake::ResetPlugin();
        Totals() = Figures();
    }
    void TearDown() override { fake::ResetPlugin(); }

    // A fresh plug-in and host with the kernel, a fault plan applied by
    // `plan`, one session; returns its problems and the host's call log.
    template <typename Plan>
    std::vector<std::string> RunOnce(const Reference* reference, bool strictWindow, Plan plan,
                                     Reference* clean = nullptr,
                                     std::vector<fake::Call>* calls = nullptr) {
        fake::ResetPlugin();
        fake::FakeHost host;
        ScriptKernel(host, std::get<0>(GetParam()));
        host.SetLenientCells(!strictWindow);
        host.Install();
        plan(host);
        Session session(host, reference, strictWindow);
        std::string printed = fake::CaptureStdout([&] { session.Run(std::get<1>(GetParam())); });
        if (calls != nullptr) {
            *calls = host.Calls();
        }
        if (clean != nullptr) {
            clean->cells = WindowCells(host);
            for (int i = 0; i < pluginState.taskCount; ++i) {
                clean->ids.insert(pluginState.tasks[i]->id);
            }
        }
        printed += fake::CaptureStdout([&] { session.Recover(); });
        ++Totals().runs;
        return session.problems;
    }
};

TEST_P(FaultSweep, EveryFailingCallKeepsResultsAndWindow) {
    // The clean run: the reference and the calls to fail.
    Reference reference;
    std::vector<fake::Call> calls;
    const auto cleanProblems = RunOnce(
        nullptr, true, [](fake::FakeHost&) {}, &reference, &calls);
    ASSERT_TRUE(cleanProblems.empty()) << cleanProblems.front();
    ASSERT_EQ(reference.ids.size(), static_cast<size_t>(kTaskCount));
    ASSERT_EQ(reference.cells.size(), static_cast<size_t>(kTaskCount) + 1);

    // Calls per callback, and the byte count of each memory read.
    std::map<std::string, int> perCallback;
    std::vector<uint32_t> readSizes;
    for (const fake::Call& call : calls) {
        ++perCallback[call.name];
        if (call.name == "ReadMemory") {
            const size_t comma = call.text.rfind(',');
            readSizes.push_back(static_cast<uint32_t>(std::stoul(call.text.substr(comma + 1))));
        }
    }
    for (const char* callback : {"GetSymbolInfo", "ReadMemory", "Evaluate", "GetTaskWindow",
                                 "AddColumn", "AddRow", "GetRowCount", "SetCellText"}) {
        EXPECT_GT(perCallback[callback], 0) << callback << " never called in the scenario";
    }

    std::map<std::string, std::string> problems;  // problem -> first fault that caused it
    auto note = [&](const std::vector<std::string>& found, const std::string& fault) {
        for (const std::string& p : found) {
            problems.emplace(p, fault);
        }
    };
    for (const auto& entry : perCallback) {
        const std::string& callback = entry.first;
        for (int k = 1; k <= entry.second; ++k) {
            note(RunOnce(&reference, !IsWindowCallback(callback),
                         [&](fake::FakeHost& host) { host.FailCall(callback, k); }),
                 callback + " call " + std::to_string(k) + " fails");
            ++Totals().faults[callback];
        }
    }
    for (size_t k = 1; k <= readSizes.size(); ++k) {
        const int bytes = static_cast<int>(readSizes[k - 1] / 2);
        note(RunOnce(&reference, true,
                     [&](fake::FakeHost& host) { host.ShortRead(static_cast<int>(k), bytes); }),
             "ReadMemory call " + std::to_string(k) + " delivers " + std::to_string(bytes) +
                 " of " + std::to_string(readSizes[k - 1]) + " bytes");
        ++Totals().faults["ReadMemory (short)"];
    }
    for (const auto& [problem, fault] : problems) {
        ADD_FAILURE() << problem << " (first seen when " << fault << ")";
    }
    int faults = 0;
    std::cout << "sessions " << Totals().runs << ";";
    for (const auto& [callback, count] : Totals().faults) {
        std::cout << " " << callback << " " << count << ";";
        faults += count;
    }
    std::cout << " injected faults " << faults << "\n";
}

std::string ParamName(const testing::TestParamInfo<std::tuple<Port, Order>>& info) {
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == kWindowFirst ? "_WindowFirst" : "_QueriesFirst");
}

INSTANTIATE_TEST_SUITE_P(Ports, FaultSweep,
                         testing::Combine(testing::ValuesIn(kPorts),
                                          testing::Values(kWindowFirst, kQueriesFirst)),
                         ParamName);

}  // namespace
