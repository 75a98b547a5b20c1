// SPDX-License-Identifier: Apache-2.0
// In-process cost of the plug-in against a lean host over a flat memory
// image: a task-window update, a full thread query and one register request
// per port. Each plug-in figure has two baselines next to it: the host alone
// replaying the same callbacks (what the host costs), and one memcpy of as
// many bytes as the plug-in read (the machine's limit).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/image_host.h"
#include "bench/kernel_image.h"
#include "plugin/state.h"
#include "regs/regs.h"
#include "tasks/tasks.h"

namespace bench {
namespace {

void ThreadQuery() {
    pluginState.refreshPending = 1;  // as after an attach: the next query walks the list
    const int n = RTOS_GetNumThreads();
    THREAD_INFO info;
    for (int i = 0; i < n; ++i) {
        RTOS_GetThreadInfo(i, &info);
        benchmark::DoNotOptimize(info);
    }
}

void WindowUpdate() {
    RTOS_OnStateChange(0);
}

struct Operation {
    const char* name;
    void (*run)();
};
constexpr Operation kOperations[] = {{"update", WindowUpdate}, {"query", ThreadQuery}};

KernelShape Shape(const benchmark::State& state) {
    KernelShape shape;
    shape.tasks = static_cast<int>(state.range(1));
    return shape;
}

// Figures per iteration that every benchmark of one operation shares.
void SetCounters(benchmark::State& state, const HostCounters& perRun) {
    state.counters["tasks"] = static_cast<double>(state.range(1));
    state.counters["bytes_read"] = static_cast<double>(perRun.readBytes);
    state.counters["host_calls"] =
        static_cast<double>(perRun.reads + perRun.evaluates + perRun.cells);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(perRun.readBytes));
}

// Runs the operation once (window and snapshot in their steady state) and
// once more to count what one run asks of the host.
HostCounters Prepare(ImageHost& host, const Operation& op, std::vector<HostCall>* calls) {
    op.run();
    host.ResetCounters();
    host.Record(calls != nullptr);
    op.run();
    host.Record(false);
    if (calls != nullptr) {
        *calls = host.TakeCalls();
    }
    return host.counters();
}

// A figure is only worth having when the call did its whole job: every task
// in the snapshot and, after an update, in the window.
bool CheckResult(ImageHost& host, const Operation& op, int tasks, benchmark::State& state) {
    if (pluginState.taskCount != tasks) {
        state.SkipWithError("the snapshot misses tasks");
        return false;
    }
    if (op.run == WindowUpdate &&
        (host.rows() != tasks + 1 || std::strcmp(host.Cell(0, 0), "Worker 00") != 0 ||
         std::strncmp(host.Cell(0, 5), "1024 / 4096 @ 0x", 16) != 0 ||
         std::strcmp(host.Cell(tasks, 0), "Idle") != 0)) {
        state.SkipWithError("the task window is not filled as expected");
        return false;
    }
    return true;
}

// The kernel an operation runs on (args: operation index, task count),
// and what one run of it asks of the host (with its calls, when recorded).
struct OperationRun {
    OperationRun(benchmark::State& state, bool record) : op(kOperations[state.range(0)]) {
        BuildKernel(host, Shape(state), kPortCases[0]);
        perRun = Prepare(host, op, record ? &calls : nullptr);
    }
    // The figures of the operation's run beside the time.
    void Label(benchmark::State& state) const {
        state.SetLabel(op.name);
        SetCounters(state, perRun);
    }

    const Operation& op;
    ImageHost host{kImageBase, kImageSize};
    HostCounters perRun;
    std::vector<HostCall> calls;
};

void BM_Plugin(benchmark::State& state) {
    OperationRun run(state, false);
    if (!CheckResult(run.host, run.op, static_cast<int>(state.range(1)), state)) {
        return;
    }
    for (auto _ : state) {
        run.op.run();
    }
    run.Label(state);
}

void BM_HostReplay(benchmark::State& state) {
    OperationRun run(state, true);
    for (auto _ : state) {
        run.host.Replay(run.calls);
    }
    run.Label(state);
}

void BM_Memcpy(benchmark::State& state) {
    OperationRun run(state, false);
    const uint8_t* from = run.host.image().data();
    std::vector<uint8_t> buffer;
    uint8_t* to =
        SameLineOffset(buffer, reinterpret_cast<std::uintptr_t>(from), run.perRun.readBytes);
    for (auto _ : state) {
        std::memcpy(to, from, run.perRun.readBytes);
        benchmark::ClobberMemory();
    }
    run.Label(state);
}

void TaskArgs(benchmark::internal::Benchmark* b) {
    b->ArgNames({"op", "tasks"});
    for (int op = 0; op < 2; ++op) {
        for (int tasks : {8, 32, 100}) {
            b->Args({op, tasks});
        }
    }
}

BENCHMARK(BM_Plugin)->Apply(TaskArgs);
BENCHMARK(BM_HostReplay)->Apply(TaskArgs);
BENCHMARK(BM_Memcpy)->Apply(TaskArgs);

// One register request for a task of the snapshot, per port. Arg: port case.
void BM_RegisterRequest(benchmark::State& state) {
    const PortCase& port = kPortCases[state.range(0)];
    ImageHost host(kImageBase, kImageSize);
    BuildKernel(host, KernelShape{}, port);
    RTOS_OnStateChange(0);
    const uint32_t task = TaskAddress(3);
    std::vector<uint32_t> values(static_cast<std::size_t>(port.registerCount));
    std::vector<uint8_t> status(values.size());
    host.ResetCounters();
    if (RTOS_GetThreadRegs(task, nullptr, values.data(), status.data(), port.registers,
                           port.registerCount) != 0 ||
        status[13] != 0 || status[15] != 0) {  // SP and PC
        state.SkipWithError("register request failed");
        return;
    }
    const HostCounters perRun = host.counters();
    for (auto _ : state) {
        RTOS_GetThreadRegs(task, nullptr, values.data(), status.data(), port.registers,
                           port.registerCount);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetLabel(port.name);
    state.counters["registers"] = port.registerCount;
    state.counters["host_reads"] = static_cast<double>(perRun.reads);
    state.counters["bytes_read"] = static_cast<double>(perRun.readBytes);
}

void PortArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("port");
    for (int i = 0; i < kPortCaseCount; ++i) {
        b->Arg(i);
    }
}

BENCHMARK(BM_RegisterRequest)->Apply(PortArgs);

}  // namespace
}  // namespace bench

BENCHMARK_MAIN();
