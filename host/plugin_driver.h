// SPDX-License-Identifier: Apache-2.0
// The awareness plug-in at work on one target, for every host of it (the
// CLI, the GDB server, the benchmarks and the tests): hands it the callback
// table, initialises and attaches it, has it refresh its task window and
// snapshot, and turns what it reports into typed values.
//
// The window's cells are found by column title (plugin/window_columns.h),
// never by position. What the plug-in prints goes to the diagnostics sink,
// line by line, so that standard output stays free for the host's own use.
//
// The plug-in keeps one state per process: at most one driver may use a
// loaded plug-in at a time. Not thread-safe.
#ifndef VELTO_HOST_PLUGIN_DRIVER_H
#define VELTO_HOST_PLUGIN_DRIVER_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/diagnostics.h"
#include "host/host_session.h"
#include "host/plugin_loader.h"
#include "host/result.h"
#include "host/stdout_capture.h"
#include "host/target.h"
#include "host/task_window.h"

namespace velto {

// One task as the task window and the thread queries show it.
struct TaskView {
    uint32_t id = 0;
    std::optional<std::string> name;  // none when the task has no name
    bool current = false;
    std::vector<std::string> cells;  // the window row, by column
    std::string status;
    std::string priorityText;  // the Priority cell as the plug-in wrote it
    uint32_t priority = 0;
    int32_t timeout = 0;
    std::optional<uint32_t> runCount;
    uint32_t events = 0;
    std::string stackText;  // the Stack Info cell as the plug-in wrote it
    std::optional<uint32_t> stackUsed;
    std::optional<uint32_t> stackSize;
    std::optional<uint32_t> stackPointer;
    // False when the host cannot read the task's record (a link into memory
    // that is not there): the values above are then the zeros of failed
    // reads, not the task's. The status says "unreadable" and the other
    // values are cleared; outputs show them as unknown.
    bool readable = true;
};

// One task as the thread queries give it.
struct ThreadEntry {
    uint32_t id = 0;
    std::string name;
    bool current = false;
};

struct Snapshot {
    std::vector<ThreadEntry> threads;  // in the order of the snapshot
    std::vector<std::string> columns;
    std::vector<TaskWindow::Row> rows;  // the window: tasks, then "Idle"
    std::vector<TaskView> tasks;
    uint32_t currentId = 0;  // 0 when no task runs (or none is known)
};

// One register of a suspended task; none when its frame does not hold it.
struct SavedRegister {
    std::string name;
    std::optional<uint32_t> value;
};

// A line of the plug-in as velto says it: "velto: " before it, and its
// "Warning: " as "warning: ".
std::string DiagnosticText(const std::string& line);

// Writes each line to standard error as DiagnosticText says it, once per
// process.
void PrintToStderr(const std::string& line);

class PluginDriver {
  public:
    // Loads the plug-in (the given path, else the default places).
    static Result<std::shared_ptr<const Plugin>> LoadPlugin(
        const std::optional<std::filesystem::path>& path);

    // Serves the plug-in from target, which must outlive the driver.
    PluginDriver(std::shared_ptr<const Plugin> plugin, Target& target,
                 DiagnosticSink diagnostics = PrintToStderr);
    // Has the plug-in release its snapshot, while the table is still served.
    ~PluginDriver();
    PluginDriver(const PluginDriver&) = delete;
    PluginDriver& operator=(const PluginDriver&) = delete;

    // RTOS_Init (the first time) and RTOS_Attach: discovery of the kernel's
    // layout, again on every call (a target that has run since may have set
    // up its kernel meanwhile). Fails with kPlugin when the plug-in cannot
    // attach, or with the link's error when the target's memory failed.
    Status Attach();
    // One task-window update and the thread queries. Without stack use the
    // update's scans of whole stacks (bytes in proportion to the stack
    // sizes) are left out: the stack cells then tell nothing and the
    // TaskView's stack fields stay empty, apart from the saved stack
    // pointer.
    Result<Snapshot> Refresh(bool stackUse = true);
    // Attach, then Refresh with stack use.
    Result<Snapshot> Inspect();
    // The running task, read afresh from the target; 0 for none.
    Result<uint32_t> CurrentTask();
    // The saved registers of one task of the last snapshot, by the names
    // asked (as the plug-in spells them, e.g. "R4", "SP", "S16"). The PC
    // comes with bit 0 cleared (0xFFFFFFFF as it is), on every port: the
    // address of the instruction, as the CPU's PC shows it, whatever the
    // saved word holds.
    Result<std::vector<SavedRegister>> Registers(uint32_t taskId,
                                                 std::span<const std::string> names);
    // Registers of each of several tasks by the same names, the plug-in's
    // output captured once for all of them (a thread list asks every
    // task's): one answer per task, in order.
    Result<std::vector<Result<std::vector<SavedRegister>>>> RegistersOfEach(
        std::span<const uint32_t> taskIds, std::span<const std::string> names);

    const TaskWindow& Window() const { return host_->Window(); }
    const Plugin& Loaded() const { return *plugin_; }

  private:
    // Runs fn with the plug-in's output captured (in the driver's one
    // capture file) and sent to the sink.
    void Quietly(const std::function<void()>& fn);
    // The first link failure during the last calls, as an error.
    Status LinkStatus();
    // One task's registers by the names, with the comma-separated list of
    // them, without a capture of its own.
    Result<std::vector<SavedRegister>> TaskRegisters(uint32_t taskId,
                                                     std::span<const std::string> names,
                                                     const std::string& list);

    std::shared_ptr<const Plugin> plugin_;
    Target& target_;
    std::unique_ptr<HostSession> host_;
    DiagnosticSink diagnostics_;
    StdoutCapture capture_;
    bool attached_ = false;  // the plug-in holds state of this driver
};

}  // namespace velto

#endif
