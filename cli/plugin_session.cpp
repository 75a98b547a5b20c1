/*
 * Drives the awareness plug-in and turns what it produces into the tasks and registers the
 * commands print. Open finds and loads the library; Inspect hands it the host's interface,
 * attaches it, and reads the task window it filled back from text into TaskView records. Registers
 * then asks for one task's saved registers. It neither sets the interface nor attaches, so Inspect
 * has to come first. Calls into the plug-in's RTOS_ entries go through Quietly, which keeps their
 * prints off standard output.
 */
#include "cli/plugin_session.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <string_view>

#include "host/stdout_capture.h"
#include "host/text_escape.h"

namespace velto::cli {
namespace {

template <typename T>
std::optional<T> Number(std::string_view text, int base = 10) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text has to be the number: an empty cell, "N/A", trailing characters or a value
    // too large for T all give nullopt. A "0x" prefix is not accepted either, so callers cut it
    // off.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// "USED / SIZE @ 0xSP" or "N/A @ 0xSP".
void ParseStack(std::string_view text, TaskView& task) {
    const size_t at = text.find(" @ 0x");
    if (at == std::string_view::npos) {
        return;
    }
    // 5 is the length of " @ 0x". From "120 / 512 @ 0x20000400" this takes the digits 20000400,
    // and the part before gives 120 used of 512. "N/A" has no " / ", so used and size are then
    // left alone.
    task.stackPointer = Number<uint32_t>(text.substr(at + 5), 16);
    const std::string_view usage = text.substr(0, at);
    const size_t slash = usage.find(" / ");
    if (slash != std::string_view::npos) {
        task.stackUsed = Number<uint32_t>(usage.substr(0, slash));
        task.stackSize = Number<uint32_t>(usage.substr(slash + 3));
    }
}

TaskView ParseRow(const std::vector<std::string>& cells) {
    TaskView task;
    task.cells = cells;
    // A row with fewer cells than columns reads as empty text, which Number turns into nullopt.
    const auto cell = [&](size_t i) -> std::string_view {
        return i < cells.size() ? std::string_view(cells[i]) : std::string_view();
    };
    task.runCount = Number<uint32_t>(cell(1));
    task.priority = Number<uint32_t>(cell(2)).value_or(0);
    task.status = std::string(cell(3));
    task.timeout = Number<int32_t>(cell(4)).value_or(0);
    ParseStack(cell(5), task);
    task.id = Number<uint32_t>(cell(6), 16).value_or(0);
    task.events = Number<uint32_t>(cell(7), 16).value_or(0);
    return task;
}

}  // namespace

PluginSession::PluginSession(Target& target, Plugin plugin)
    : target_(target), plugin_(std::move(plugin)), host_(std::make_unique<HostSession>(target)) {}

// The plug-in keeps its task records until the next walk or RTOS_Init; it
// has no other release, so a reset is the last thing it is asked to do.
PluginSession::~PluginSession() {
    // Skipped when Inspect never ran, since the plug-in then has no host interface to work with.
    if (attached_) {
        Quietly([&] { plugin_.Entries().RTOS_Init(); });
    }
}

Result<std::unique_ptr<PluginSession>> PluginSession::Open(Target& target,
                                                           const std::string& pluginPath) {
    auto path = FindPlugin(pluginPath.empty() ? std::nullopt
                                              : std::optional<std::filesystem::path>(pluginPath));
    if (!path) {
        return path.error();
    }
    auto plugin = Plugin::Load(*path);
    if (!plugin) {
        return plugin.error();
    }
    return std::unique_ptr<PluginSession>(new PluginSession(target, std::move(*plugin)));
}

void PluginSession::Quietly(const std::function<void()>& fn) {
    // Standard output belongs to the command's own result, such as a JSON document, so text
    // printed by the plug-in is collected and moved to standard error.
    StdoutCapture capture;
    fn();
    std::string text = capture.Finish();
    if (!text.empty()) {
        if (text.back() != '\n') {
            text += '\n';
        }
        std::fputs(TerminalSafe(text, true).c_str(), stderr);
    }
}

Result<Snapshot> PluginSession::Inspect() {
    const PLUGIN_API& rtos = plugin_.Entries();
    plugin_.SetApi(host_->Api());
    int attached = -1;
    int count = 0;
    std::vector<THREAD_INFO> threads;
    uint32_t current = 0;
    // Set before the calls, so that the destructor resets the plug-in even when attaching fails.
    attached_ = true;
    Quietly([&] {
        rtos.RTOS_Init();
        attached = rtos.RTOS_Attach();
        if (attached != 0) {
            return;
        }
        rtos.RTOS_OnStateChange(0);
        count = rtos.RTOS_GetNumThreads();
        for (int i = 0; i < count; ++i) {
            THREAD_INFO info{};
            // A thread that cannot be read is left out, which shifts the later ones: if thread 1
            // fails, threads[1] holds thread 2.
            if (rtos.RTOS_GetThreadInfo(i, &info) == 0) {
                threads.push_back(info);
            }
        }
        current = rtos.RTOS_GetCurrentThreadId();
    });
    if (attached != 0) {
        return MakeError("the plug-in could not attach to the target");
    }
    const TaskWindow& window = target_.Window();
    Snapshot snapshot;
    snapshot.columns = window.Columns();
    snapshot.rows = window.Rows();
    snapshot.currentId = current;
    // Row i of the window and thread i describe the same task of the
    // plug-in's snapshot; the last row is "Idle".
    for (size_t i = 0; i + 1 < snapshot.rows.size(); ++i) {
        TaskView task = ParseRow(snapshot.rows[i].cells);
        // The ids are compared because of such shifts; where they differ, the current thread's id
        // decides.
        if (i < threads.size() && threads[i].id == task.id) {
            task.current = threads[i].isCurrent != 0;
        } else {
            task.current = task.id == current;
        }
        if (task.cells[0] != "N/A") {
            task.name = task.cells[0];
        }
        snapshot.tasks.push_back(std::move(task));
    }
    if (host_->RejectedCells() > 0) {
        std::fputs(fmt::format("velto: the plug-in wrote {} cells outside the task window\n",
                               host_->RejectedCells())
                       .c_str(),
                   stderr);
    }
    return snapshot;
}

Result<std::vector<RegisterValue>> PluginSession::Registers(uint32_t taskId,
                                                            const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& name : names) {
        list += (list.empty() ? "" : ",") + name;
    }
    std::vector<uint32_t> values(names.size());
    // Preset to a non-zero status, so a register the plug-in does not touch comes out as
    // unavailable rather than as 0.
    std::vector<uint8_t> status(names.size(), 0xFF);
    int result = -1;
    Quietly([&] {
        result = plugin_.Entries().RTOS_GetThreadRegs(taskId, nullptr, values.data(), status.data(),
                                                      list.c_str(), static_cast<int>(names.size()));
    });
    if (result != 0) {
        return MakeError(fmt::format("the plug-in has no registers for task 0x{:08X}", taskId));
    }
    std::vector<RegisterValue> registers;
    for (size_t i = 0; i < names.size(); ++i) {
        registers.push_back(
            {names[i], status[i] == 0 ? std::optional<uint32_t>(values[i]) : std::nullopt});
    }
    return registers;
}

}  // namespace velto::cli
