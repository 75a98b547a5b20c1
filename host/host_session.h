// SPDX-License-Identifier: Apache-2.0
// The C callback boundary: a DEBUGGER_API whose functions serve the plug-in
// from one Target, and the task window the plug-in fills. The callbacks are
// plain C function pointers without a context argument, so they dispatch to
// the one active session (debugger_api.h); creating a session makes it
// active, destroying it ends that.
#ifndef VELTO_HOST_HOST_SESSION_H
#define VELTO_HOST_HOST_SESSION_H

#include <cstdint>
#include <optional>
#include <utility>

#include "host/result.h"
#include "host/target.h"
#include "host/task_window.h"
#include "plugin/velto_abi.h"

namespace velto {

class HostSession {
  public:
    static constexpr VELTO_WINDOW WINDOW_HANDLE = 1;

    explicit HostSession(Target& target);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // A complete table (count 17, every slot set) for PLUGIN_SetAPI.
    const DEBUGGER_API& Api() const { return api_; }
    const TaskWindow& Window() const { return window_; }

    // Reads of more than limit bytes are answered as unreadable (0 bytes)
    // while set: a window update without stack use, whose only large reads
    // are the scans of whole stacks.
    void LimitReads(std::optional<uint32_t> limit) { readLimit_ = limit; }

    // The first failure of the target's memory link since the last call
    // (the plug-in saw such a read as unreadable memory).
    std::optional<Error> TakeLinkError() { return std::exchange(linkError_, std::nullopt); }

    // Cells the plug-in addressed outside the window (a plug-in fault).
    int RejectedCells() const { return rejectedCells_; }

    // The callbacks, behind the C trampolines.
    void GetSymbolInfo(const char* name, const char* member, uint32_t* value, uint32_t* size);
    int ReadMemory(uint32_t address, uint32_t count, void* buffer);
    VELTO_WINDOW GetTaskWindow(int) const { return WINDOW_HANDLE; }
    int Evaluate(const char* expression, void* buffer, uint32_t count);
    void AddColumn(VELTO_WINDOW window, const char* title);
    void AddRow(VELTO_WINDOW window, const char* label);
    void ClearRows(VELTO_WINDOW window, int reserved);
    void RemoveRow(VELTO_WINDOW window, int row);
    int GetRowCount(VELTO_WINDOW window);
    void SetCellText(VELTO_WINDOW window, int row, int column, const char* text);

    static HostSession* Active();

  private:
    Target& target_;
    TaskWindow window_;
    std::optional<Error> linkError_;
    std::optional<uint32_t> readLimit_;
    DEBUGGER_API api_{};
    HostSession* previous_ = nullptr;
    int rejectedCells_ = 0;
};

}  // namespace velto

#endif
