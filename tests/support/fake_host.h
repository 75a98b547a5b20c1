// SPDX-License-Identifier: Apache-2.0
// In-process fake of the debugger host for unit tests.
//
// The fake serves the DEBUGGER_API callbacks from scripted data: symbols,
// type members, expression results and a sparse target memory. It models the
// task window (columns, rows with labels, cells), records every callback in
// order, and injects faults (the k-th call of a callback fails or reads
// short). Callbacks are plain C function pointers, so one FakeHost is active
// at a time: FakeHost::Active(). The table comes from velto::MakeDebuggerApi,
// so nothing a callback throws reaches the plug-in. All methods are
// thread-safe.
#ifndef VELTO_TESTS_SUPPORT_FAKE_HOST_H
#define VELTO_TESTS_SUPPORT_FAKE_HOST_H

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "plugin/velto_abi.h"
#include "tests/support/target_image.h"

namespace fake {

// One recorded callback. `text` is the call rendered readably, e.g.
// "GetSymbolInfo(OS_Global)", "GetSymbolInfo(OS_TASK,pNext)",
// "ReadMemory(0x20000010,4)", "Evaluate(OS_Version,4)", "AddColumn(1,Name)",
// "AddRow(1,r0)", "ClearRows(1,0)", "RemoveRow(1,5)", "GetRowCount(1)",
// "SetCellText(1,0,6,2000010C)", "GetTaskWindow(0)".
struct Call {
    std::string name;  // callback name, e.g. "ReadMemory"
    std::string text;
};

struct Row {
    std::string label;
    std::vector<std::string> cells;  // one per column (8), "" until written
};

class FakeHost : public ImageWrites<FakeHost> {
  public:
    FakeHost();  // becomes the active host
    ~FakeHost();
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    // The host the callbacks serve; nullptr (and a test failure) when none.
    static FakeHost* Active();
    // A slot the plug-in must never call was called: fails the test.
    static void UnusedSlot();

    // A complete, compatible table pointing at this fake's callbacks.
    DEBUGGER_API Api() const;
    // Api() handed to the plug-in with PLUGIN_SetAPI.
    void Install() const;

    // ---- debug information
    void SetSymbol(const std::string& name, uint32_t address, uint32_t size);
    void SetMember(const std::string& type, const std::string& member, uint32_t offset,
                   uint32_t size);
    // When set, absent symbols and members leave the outputs untouched
    // instead of writing 0 (both are allowed for a host).
    void SetLeaveAbsentUntouched(bool leave);

    // ---- expressions
    // Evaluate(expression) writes min(count, bytes) bytes and returns the
    // number written. Unscripted "*((char*)0xADDR)" reads one byte of memory;
    // anything else unscripted returns 0.
    void SetExpression(const std::string& expression, std::vector<uint8_t> bytes);
    void SetExpressionU32(const std::string& expression, uint32_t value);
    // Evaluate(expression) returns `result` and writes nothing.
    void SetExpressionFailure(const std::string& expression, int result = 0);
    // Evaluate(expression) writes min(count, bytes) bytes and returns `result`
    // (a host that reports a written value as 0 or less).
    void SetExpressionWithResult(const std::string& expression, std::vector<uint8_t> bytes,
                                 int result);

    // ---- memory
    // WriteU32, WriteU16, WriteU8 and WriteString (with its zero) come from
    // ImageWrites; addresses wrap at 4 GiB like the target's bus.
    void WriteBytes(uint32_t address, std::span<const uint8_t> bytes);
    void WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes);
    void Fill(uint32_t address, uint32_t count, uint8_t value);
    void Unmap(uint32_t address, uint32_t count);
    // ReadMemory copies the mapped prefix of the range and returns its length
    // (a short read), or 0 when the first byte is unmapped.

    // ---- fault injection (k counts calls of that callback from 1)
    void FailCall(const std::string& callback, int k);  // ReadMemory/Evaluate return 0
    // A failing call of the other callbacks: GetSymbolInfo finds nothing,
    // GetTaskWindow and GetRowCount return 0, AddColumn, AddRow, ClearRows,
    // RemoveRow and SetCellText are ignored.
    // Drops every planned failure and short read; later calls all succeed.
    void ClearFaults();
    // When set, SetCellText outside the window's rows is ignored instead of
    // failing the test (a host that dropped an AddRow).
    void SetLenientCells(bool lenient);
    void ShortRead(int k, int bytes);  // k-th ReadMemory returns `bytes`
    // Called at the start of every ReadMemory outside the fake's lock, e.g.
    // to slow a walk down or to trigger a concurrent call.
    void OnRead(std::function<void(uint32_t address, uint32_t count)> hook);

    // ---- task window
    void SetWindowHandle(VELTO_WINDOW handle);  // 0: no task window; default 1
    std::vector<std::string> Columns() const;
    std::vector<Row> Rows() const;
    std::string Cell(int row, int column) const;
    // Rows for tests: n rows labelled "pre0".. with empty cells.
    void SetRowCount(int rows);

    // ---- call log
    std::vector<Call> Calls() const;
    std::vector<std::string> CallTexts() const;
    // Only the calls of one callback, as texts.
    std::vector<std::string> CallTexts(const std::string& callback) const;
    int CallCount(const std::string& callback) const;
    void ClearCalls();

    // ---- callbacks (public for the trampolines)
    void GetSymbolInfo(const char* name, const char* member, uint32_t* value, uint32_t* size);
    int ReadMemory(uint32_t address, uint32_t count, void* buffer);
    VELTO_WINDOW GetTaskWindow(int reserved);
    int Evaluate(const char* expression, void* buffer, uint32_t count);
    void AddColumn(VELTO_WINDOW window, const char* title);
    void AddRow(VELTO_WINDOW window, const char* label);
    void ClearRows(VELTO_WINDOW window, int reserved);
    void RemoveRow(VELTO_WINDOW window, int row);
    int GetRowCount(VELTO_WINDOW window);
    void SetCellText(VELTO_WINDOW window, int row, int column, const char* text);

  private:
    void Log(const std::string& name, std::string text);
    bool Fails(const std::string& callback);  // counts the call; lock held

    mutable std::mutex mutex_;
    std::map<std::string, std::pair<uint32_t, uint32_t>> symbols_;
    std::map<std::pair<std::string, std::string>, std::pair<uint32_t, uint32_t>> members_;
    bool leaveAbsentUntouched_ = false;
    bool lenientCells_ = false;
    std::map<std::string, std::vector<uint8_t>> expressions_;
    std::map<std::string, int> expressionFailures_;
    std::map<std::string, int> expressionResults_;
    std::map<uint32_t, uint8_t> memory_;
    std::map<std::string, std::vector<int>> failures_;
    std::map<std::string, int> callCounts_;
    std::map<int, int> shortReads_;
    std::function<void(uint32_t, uint32_t)> readHook_;
    VELTO_WINDOW window_ = 1;
    std::vector<std::string> columns_;
    std::vector<Row> rows_;
    std::vector<Call> calls_;
};

// Returns the plug-in to its load-time state (all zero), releasing the
// records of the snapshot first. Use between tests that share the process.
void ResetPlugin();

// Runs fn and returns what it printed on standard output.
std::string CaptureStdout(const std::function<void()>& fn);

}  // namespace fake

#endif
