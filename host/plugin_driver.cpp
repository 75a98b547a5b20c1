// SPDX-License-Identifier: Apache-2.0
#include "host/plugin_driver.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string_view>

#include "host/kernel_model.h"
#include "host/text.h"
#include "host/text_escape.h"
#include "plugin/window_columns.h"

namespace velto {
namespace {

// The largest read of a window update other than a stack scan: one member
// of the task structure.
constexpr uint32_t kLargestFieldRead = 8;

// Where each column of the plug-in's table stands in the host's window;
// none for a column the window lacks.
struct ColumnMap {
    std::optional<size_t> index[WINDOW_COLUMN_COUNT];

    explicit ColumnMap(const std::vector<std::string>& titles) {
        for (int c = 0; c < WINDOW_COLUMN_COUNT; ++c) {
            for (size_t i = 0; i < titles.size(); ++i) {
                // Columns are matched by title, so their order in the window does not matter. The
                // first of two equal titles wins.
                if (titles[i] == WINDOW_COLUMN_TITLES[c]) {
                    index[c] = i;
                    break;
                }
            }
        }
    }

    std::string_view Cell(const std::vector<std::string>& cells, WINDOW_COLUMN column) const {
        const auto& i = index[column];
        // A row may have fewer cells than there are columns; a missing cell reads as empty text.
        // The view points into cells, which must outlive it.
        return i && *i < cells.size() ? std::string_view(cells[*i]) : std::string_view();
    }
};

// "USED / SIZE @ 0xSP" or "N/A @ 0xSP".
void ParseStack(std::string_view text, TaskView& task) {
    // For "120 / 512 @ 0x20001F80" this is 9. Skipping the 5 characters of the marker leaves
    // "20001F80" for the hexadecimal parse, and the text before it splits at 3 into "120" and
    // "512".
    const size_t at = text.find(" @ 0x");
    if (at == std::string_view::npos) {
        return;
    }
    task.stackPointer = ParseInteger<uint32_t>(text.substr(at + 5), 16);
    const std::string_view usage = text.substr(0, at);
    // "N/A" has no slash between spaces, so such a task gets its stack pointer but no usage
    // figures.
    const size_t slash = usage.find(" / ");
    if (slash != std::string_view::npos) {
        task.stackUsed = ParseInteger<uint32_t>(usage.substr(0, slash));
        task.stackSize = ParseInteger<uint32_t>(usage.substr(slash + 3));
    }
}

TaskView ParseRow(const std::vector<std::string>& cells, const ColumnMap& columns) {
    TaskView task;
    task.cells = cells;
    const auto cell = [&](WINDOW_COLUMN c) { return columns.Cell(cells, c); };
    task.runCount = ParseInteger<uint32_t>(cell(WINDOW_COLUMN_RUN_COUNT));
    task.priorityText = std::string(cell(WINDOW_COLUMN_PRIORITY));
    // A number that cannot be parsed becomes 0 here, as for timeout, id and events; priorityText
    // keeps what the cell said. The run count above stays optional instead.
    task.priority = ParseInteger<uint32_t>(cell(WINDOW_COLUMN_PRIORITY)).value_or(0);
    task.status = std::string(cell(WINDOW_COLUMN_STATUS));
    task.timeout = ParseInteger<int32_t>(cell(WINDOW_COLUMN_TIMEOUT)).value_or(0);
    task.stackText = std::string(cell(WINDOW_COLUMN_STACK));
    // The argument is a view of the task's own stackText, which is sound because ParseStack writes
    // only the numeric fields.
    ParseStack(task.stackText, task);
    task.id = ParseInteger<uint32_t>(cell(WINDOW_COLUMN_ID), 16).value_or(0);
    task.events = ParseInteger<uint32_t>(cell(WINDOW_COLUMN_EVENTS), 16).value_or(0);
    const std::string_view name = cell(WINDOW_COLUMN_NAME);
    if (name != "N/A") {
        task.name = std::string(name);
    }
    return task;
}

// A task whose record the host cannot read keeps only its id (and its name,
// when one was read from elsewhere): everything else is failed reads.
void MarkUnreadable(TaskView& task) {
    // The raw cells of the row are left as they were; only the parsed fields are reset.
    task.readable = false;
    task.status = "unreadable";
    task.priorityText.clear();
    task.priority = 0;
    task.timeout = 0;
    task.runCount.reset();
    task.events = 0;
    task.stackText.clear();
    task.stackUsed.reset();
    task.stackSize.reset();
    task.stackPointer.reset();
}

}  // namespace

std::string DiagnosticText(const std::string& line) {
    // Leaves a line that already has the prefix alone, so messages this driver words itself, such
    // as the one on rejected cells, do not get it twice.
    if (line.starts_with("velto: "))
        return line;
    // The plug-in's "Warning: ..." in the voice of velto's own warnings.
    if (line.starts_with("Warning: "))
        return "velto: warning: " + line.substr(9);
    return "velto: " + line;
}

void PrintToStderr(const std::string& line) {
    // Each line once: the plug-in repeats its warnings at every attach. A
    // bounded memory of them (past it, lines are printed again).
    static std::set<std::string> printed;
    constexpr std::size_t kRemembered = 256;
    if (printed.contains(line))
        return;
    // Once the set is full, the lines in it stay suppressed, and only new ones are printed at
    // every occurrence.
    if (printed.size() < kRemembered)
        printed.insert(line);
    // The plug-in's lines carry target bytes (task names): never raw.
    std::fputs((TerminalSafe(DiagnosticText(line)) + "\n").c_str(), stderr);
}

Result<std::shared_ptr<const Plugin>> PluginDriver::LoadPlugin(
    const std::optional<std::filesystem::path>& path) {
    auto found = FindPlugin(path);
    if (!found) {
        return found.error();
    }
    auto plugin = Plugin::Load(*found);
    if (!plugin) {
        return plugin.error();
    }
    return std::shared_ptr<const Plugin>(std::make_shared<Plugin>(std::move(*plugin)));
}

PluginDriver::PluginDriver(std::shared_ptr<const Plugin> plugin, Target& target,
                           DiagnosticSink diagnostics)
    : plugin_(std::move(plugin)),
      target_(target),
      host_(std::make_unique<HostSession>(target)),
      diagnostics_(std::move(diagnostics)) {}

// The plug-in keeps its task records until the next walk or RTOS_Init; it
// has no other release, so a reset is the last thing it is asked to do.
PluginDriver::~PluginDriver() {
    // The flag is set as soon as Attach is tried, so a failed attach is followed by the reset too.
    // The diagnostics sink can still be called from here, so whatever it refers to must outlive
    // the driver.
    if (attached_) {
        Quietly([&] { plugin_->Entries().RTOS_Init(); });
    }
}

// Runs plug-in calls with their output captured, then hands it to the sink line by line. The sink
// is called after the capture has finished, so what it prints itself is not caught.
void PluginDriver::Quietly(const std::function<void()>& fn) {
    capture_.Begin();
    fn();
    const std::string text = capture_.Finish();
    if (!diagnostics_) {
        return;
    }
    std::string_view rest = text;
    // "a\nb\n" gives the lines "a" and "b": the final newline adds no empty one, while an empty
    // line in the middle is passed on. Text without a final newline still yields its last line.
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        diagnostics_(std::string(rest.substr(0, end)));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
}

// The plug-in's entry points have no way to return a link failure, so the host session notes it
// and it is picked up here. The methods below ask for it after their plug-in calls and before they
// trust the answers.
Status PluginDriver::LinkStatus() {
    if (auto error = host_->TakeLinkError()) {
        return MakeError(error->code, "the link to the GDB server failed: " + error->message);
    }
    return {};
}

Status PluginDriver::Attach() {
    const PLUGIN_API& rtos = plugin_->Entries();
    // Has to precede the calls below, which reach the target through this table. The plug-in is
    // held by a shared pointer, so it is pointed at this driver's host on each attach.
    plugin_->SetApi(host_->Api());
    const bool first = !attached_;
    // Set before the outcome is known, because RTOS_Init may have run even if the attach fails,
    // and the destructor goes by this flag.
    attached_ = true;
    (void)host_->TakeLinkError();
    int attached = -1;
    Quietly([&] {
        if (first) {
            rtos.RTOS_Init();
        }
        attached = rtos.RTOS_Attach();
    });
    // Looked at before the attach result: a lost link can make the attach fail as well, and its
    // message names the actual cause.
    if (auto link = LinkStatus(); !link) {
        return link;
    }
    if (attached != 0) {
        return MakeError(Errc::kPlugin, "the plug-in could not attach to the target");
    }
    return {};
}

Result<Snapshot> PluginDriver::Refresh(bool stackUse) {
    const PLUGIN_API& rtos = plugin_->Entries();
    std::vector<THREAD_INFO> threads;
    uint32_t current = 0;
    // The session's count runs on across refreshes, so the difference at the end gives the cells
    // rejected in this one.
    const int rejectedBefore = host_->RejectedCells();
    Quietly([&] {
        if (!stackUse) {
            // Without stack use, the cap keeps the plug-in from scanning stacks during the update.
            // It is lifted right after RTOS_OnStateChange, so that the calls that follow are not
            // limited.
            host_->LimitReads(kLargestFieldRead);
        }
        rtos.RTOS_OnStateChange(0);
        host_->LimitReads(std::nullopt);
        const int count = rtos.RTOS_GetNumThreads();
        for (int i = 0; i < count; ++i) {
            THREAD_INFO info{};
            // A thread the plug-in gives no information for is left out, so later entries move up
            // and an index in threads may no longer match its row.
            if (rtos.RTOS_GetThreadInfo(i, &info) == 0) {
                threads.push_back(info);
            }
        }
        current = rtos.RTOS_GetCurrentThreadId();
    });
    if (auto link = LinkStatus(); !link) {
        return link.error();
    }
    const TaskWindow& window = host_->Window();
    const ColumnMap columns(window.Columns());
    Snapshot snapshot;
    snapshot.columns = window.Columns();
    snapshot.rows = window.Rows();
    snapshot.currentId = current;
    for (const THREAD_INFO& info : threads) {
        // strnlen stops at the end of the array, so a name that fills it without a terminating
        // zero is still read within bounds.
        snapshot.threads.push_back({info.id,
                                    std::string(info.name, strnlen(info.name, sizeof info.name)),
                                    info.isCurrent != 0});
    }
    // Row i of the window and thread i describe the same task of the
    // plug-in's snapshot; the last row is "Idle".
    const KernelModel kernel = KernelModel::Of(target_.Symbols());
    // Written as i + 1 because size() - 1 would wrap around for an empty window. With four rows, 0
    // to 2 are tasks and 3 is skipped.
    for (size_t i = 0; i + 1 < snapshot.rows.size(); ++i) {
        TaskView task = ParseRow(snapshot.rows[i].cells, columns);
        // A failure to find out ends the whole refresh, whereas a record found unreadable only
        // marks its own task.
        auto readable = kernel.RecordReadable(task.id, target_.Memory());
        if (!readable) {
            return readable.error();
        }
        if (!*readable) {
            MarkUnreadable(task);
        }
        // Usage figures worked out under the read cap do not rest on a real scan, so they are
        // dropped. The stack pointer is kept.
        if (!stackUse) {
            task.stackUsed.reset();
            task.stackSize.reset();
            task.stackText.clear();
        }
        // The ids are compared because the indexes can drift apart: if the first thread was left
        // out, threads[0] belongs to row 1. The current thread's id then decides instead.
        if (i < threads.size() && threads[i].id == task.id) {
            task.current = threads[i].isCurrent != 0;
        } else {
            task.current = task.id == current;
        }
        snapshot.tasks.push_back(std::move(task));
    }
    if (const int rejected = host_->RejectedCells() - rejectedBefore; rejected > 0) {
        if (diagnostics_) {
            diagnostics_(
                fmt::format("velto: the plug-in wrote {} cells outside the task window", rejected));
        }
    }
    return snapshot;
}

Result<Snapshot> PluginDriver::Inspect() {
    if (auto attached = Attach(); !attached) {
        return attached.error();
    }
    return Refresh();
}

Result<uint32_t> PluginDriver::CurrentTask() {
    uint32_t current = 0;
    Quietly([&] { current = plugin_->Entries().RTOS_GetCurrentThreadId(); });
    if (auto link = LinkStatus(); !link) {
        return link.error();
    }
    return current;
}

namespace {

std::string NameList(std::span<const std::string> names) {
    std::string list;
    for (const std::string& name : names) {
        // The comma goes before each name but the first: "r4" and "pc" give "r4,pc".
        list += (list.empty() ? "" : ",") + name;
    }
    return list;
}

}  // namespace

Result<std::vector<SavedRegister>> PluginDriver::Registers(uint32_t taskId,
                                                           std::span<const std::string> names) {
    if (names.empty()) {
        return std::vector<SavedRegister>{};
    }
    const std::string list = NameList(names);
    std::optional<Result<std::vector<SavedRegister>>> answer;
    // Quietly runs the function once before it returns, so answer is set by the time it is
    // dereferenced below.
    Quietly([&] { answer = TaskRegisters(taskId, names, list); });
    if (auto link = LinkStatus(); !link) {
        return link.error();
    }
    return std::move(*answer);
}

Result<std::vector<Result<std::vector<SavedRegister>>>> PluginDriver::RegistersOfEach(
    std::span<const uint32_t> taskIds, std::span<const std::string> names) {
    std::vector<Result<std::vector<SavedRegister>>> answers;
    answers.reserve(taskIds.size());
    if (names.empty()) {
        answers.assign(taskIds.size(), std::vector<SavedRegister>{});
        return answers;
    }
    const std::string list = NameList(names);
    // One capture and one link check serve all the tasks. A task without registers puts its own
    // error at its place in answers, which stay in the order of taskIds; only a link failure
    // discards them all.
    Quietly([&] {
        for (const uint32_t taskId : taskIds) {
            answers.push_back(TaskRegisters(taskId, names, list));
        }
    });
    if (auto link = LinkStatus(); !link) {
        return link.error();
    }
    return answers;
}

Result<std::vector<SavedRegister>> PluginDriver::TaskRegisters(uint32_t taskId,
                                                               std::span<const std::string> names,
                                                               const std::string& list) {
    std::vector<uint32_t> values(names.size());
    // Starts as 0xFF because only a status of 0 marks a value as known: a register the plug-in
    // leaves untouched then comes out without a value, not as 0.
    std::vector<uint8_t> status(names.size(), 0xFF);
    // Position ties everything together: list must hold the same names in the same order, and both
    // arrays have one entry for each.
    const int result =
        plugin_->Entries().RTOS_GetThreadRegs(taskId, nullptr, values.data(), status.data(),
                                              list.c_str(), static_cast<int>(names.size()));
    if (result != 0) {
        return MakeError(Errc::kNotFound,
                         fmt::format("the plug-in has no registers for task 0x{:08X}", taskId));
    }
    std::vector<SavedRegister> registers;
    for (size_t i = 0; i < names.size(); ++i) {
        std::optional<uint32_t> value;
        if (status[i] == 0) {
            // Words are taken as they are except for a PC: 0x08000125 becomes 0x08000124, while
            // 0xFFFFFFFF is kept whole.
            value = values[i];
            // One rule on every port: a PC is an instruction's address. The
            // saved word may carry the Thumb bit (the kernel's frames on
            // some ports do), which the CPU's own PC never shows.
            if ((EqualFold(names[i], "pc") || EqualFold(names[i], "r15")) &&
                *value != 0xFFFFFFFFu) {
                *value &= ~1u;
            }
        }
        // Added even without a value, so that entry i of the result always answers names[i].
        registers.push_back({names[i], value});
    }
    return registers;
}

}  // namespace velto
