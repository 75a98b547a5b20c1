// The plug-in at work on one target: loaded, handed the callback table,
// initialised and attached, with what it prints passed on to standard error
// so that standard output carries only velto's own result.
#ifndef VELTO_CLI_PLUGIN_SESSION_H
#define VELTO_CLI_PLUGIN_SESSION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/host_session.h"
#include "host/plugin_loader.h"
#include "host/result.h"
#include "host/target.h"

namespace velto::cli {

// One task as the task window and the thread queries show it.
struct TaskView {
    uint32_t id = 0;
    std::optional<std::string> name;  // none when the task has no name
    bool current = false;
    std::vector<std::string> cells;  // the window row, by column
    std::string status;
    uint32_t priority = 0;
    int32_t timeout = 0;
    std::optional<uint32_t> runCount;
    uint32_t events = 0;
    std::optional<uint32_t> stackUsed;
    std::optional<uint32_t> stackSize;
    std::optional<uint32_t> stackPointer;
};

struct Snapshot {
    std::vector<std::string> columns;
    std::vector<TaskWindow::Row> rows;  // the window: tasks, then "Idle"
    std::vector<TaskView> tasks;
    uint32_t currentId = 0;
};

struct RegisterValue {
    std::string name;
    std::optional<uint32_t> value;  // none: not available
};

class PluginSession {
  public:
    // Loads the plug-in (pluginPath, or the default places) for target.
    static Result<std::unique_ptr<PluginSession>> Open(Target& target,
                                                       const std::string& pluginPath);
    // Has the plug-in release its snapshot.
    ~PluginSession();
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    // RTOS_Init, RTOS_Attach, one task-window update and the thread queries.
    Result<Snapshot> Inspect();
    // The registers of one task of the last snapshot, by the names asked
    // (as the plug-in spells them).
    Result<std::vector<RegisterValue>> Registers(uint32_t taskId,
                                                 const std::vector<std::string>& names);

  private:
    PluginSession(Target& target, Plugin plugin);
    // Runs fn with standard output captured, then writes the capture to
    // standard error.
    void Quietly(const std::function<void()>& fn);

    Target& target_;
    Plugin plugin_;
    std::unique_ptr<HostSession> host_;
    bool attached_ = false;  // the plug-in holds state of this session
};

}  // namespace velto::cli

#endif
