// SPDX-License-Identifier: Apache-2.0
#include "tests/support/fake_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "host/debugger_api.h"
#include "plugin/state.h"
#include "tasks/tasks.h"

namespace fake {
namespace {

// Answers the plug-in's debugger callbacks from data a test has scripted, and keeps what the
// plug-in did for the test to check. The setters fill maps under one mutex. A callback takes the
// same mutex, logs itself, asks Fails whether this call is to break, and only then changes the
// window or hands out a result, so a broken call still shows in the log. ReadMemory alone first
// runs the test's hook with the mutex free. The pointer below names the host in service; it is set
// on construction.
FakeHost* active = nullptr;

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

}  // namespace

FakeHost::FakeHost() {
    // The newest host takes over; destroying it does not bring an earlier one back.
    active = this;
}

FakeHost::~FakeHost() {
    // An older host that dies after a newer one was built must leave the newer one in service.
    if (active == this) {
        active = nullptr;
    }
}

// A callback with no fake to serve it fails the test; the slot then answers
// with its failure value.
FakeHost* FakeHost::Active() {
    if (active == nullptr) {
        ADD_FAILURE() << "a host callback was called with no active FakeHost";
    }
    return active;
}

void FakeHost::UnusedSlot() {
    ADD_FAILURE() << "an unused host slot was called";
}

DEBUGGER_API FakeHost::Api() const {
    return velto::MakeDebuggerApi<FakeHost>();
}

void FakeHost::Install() const {
    const DEBUGGER_API api = Api();
    // The table is a local, so the pointer is good only until this call returns.
    PLUGIN_SetAPI(&api);
}

void FakeHost::SetSymbol(const std::string& name, uint32_t address, uint32_t size) {
    std::lock_guard lock(mutex_);
    symbols_[name] = {address, size};
}

void FakeHost::SetMember(const std::string& type, const std::string& member, uint32_t offset,
                         uint32_t size) {
    std::lock_guard lock(mutex_);
    members_[{type, member}] = {offset, size};
}

void FakeHost::SetLeaveAbsentUntouched(bool leave) {
    std::lock_guard lock(mutex_);
    leaveAbsentUntouched_ = leave;
}

void FakeHost::SetExpression(const std::string& expression, std::vector<uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // Evaluate looks at failures first and lets a stored result replace the byte count, so both
    // must go or the older script would still win.
    expressionFailures_.erase(expression);
    expressionResults_.erase(expression);
    expressions_[expression] = std::move(bytes);
}

void FakeHost::SetExpressionU32(const std::string& expression, uint32_t value) {
    // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
    SetExpression(expression,
                  {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                   static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
}

void FakeHost::SetExpressionWithResult(const std::string& expression, std::vector<uint8_t> bytes,
                                       int result) {
    std::lock_guard lock(mutex_);
    expressionFailures_.erase(expression);
    expressions_[expression] = std::move(bytes);
    expressionResults_[expression] = result;
}

void FakeHost::SetExpressionFailure(const std::string& expression, int result) {
    std::lock_guard lock(mutex_);
    expressions_.erase(expression);
    expressionResults_.erase(expression);
    expressionFailures_[expression] = result;
}

void FakeHost::WriteBytes(uint32_t address, std::span<const uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // The sum is 32 bits wide, so two bytes written at 0xFFFFFFFF land at 0xFFFFFFFF and 0.
        memory_[address + static_cast<uint32_t>(i)] = bytes[i];
    }
}

void FakeHost::WriteMemory(uint32_t address, const std::vector<uint8_t>& bytes) {
    // WriteBytes takes the mutex, which is not recursive, so it must not be held here.
    WriteBytes(address, bytes);
}

void FakeHost::Fill(uint32_t address, uint32_t count, uint8_t value) {
    std::lock_guard lock(mutex_);
    for (uint32_t i = 0; i < count; ++i) {
        memory_[address + i] = value;
    }
}

void FakeHost::Unmap(uint32_t address, uint32_t count) {
    std::lock_guard lock(mutex_);
    for (uint32_t i = 0; i < count; ++i) {
        memory_.erase(address + i);
    }
}

void FakeHost::FailCall(const std::string& callback, int k) {
    std::lock_guard lock(mutex_);
    // Calls are counted from the construction of the host, not from this line: after three reads,
    // the next one to fail is k = 4. Several values of k may be planned for one callback.
    failures_[callback].push_back(k);
}

void FakeHost::ClearFaults() {
    std::lock_guard lock(mutex_);
    // The call counts, scripted expression failures and the read hook stay as they are.
    failures_.clear();
    shortReads_.clear();
}

void FakeHost::SetLenientCells(bool lenient) {
    std::lock_guard lock(mutex_);
    lenientCells_ = lenient;
}

void FakeHost::ShortRead(int k, int bytes) {
    std::lock_guard lock(mutex_);
    shortReads_[k] = bytes;
}

void FakeHost::OnRead(std::function<void(uint32_t, uint32_t)> hook) {
    std::lock_guard lock(mutex_);
    // An empty function removes the hook.
    readHook_ = std::move(hook);
}

void FakeHost::SetWindowHandle(VELTO_WINDOW handle) {
    std::lock_guard lock(mutex_);
    window_ = handle;
}

std::vector<std::string> FakeHost::Columns() const {
    std::lock_guard lock(mutex_);
    return columns_;
}

std::vector<Row> FakeHost::Rows() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

std::string FakeHost::Cell(int row, int column) const {
    std::lock_guard lock(mutex_);
    // The row is checked before rows_[row] is used for the column bound, so the order of these
    // tests matters.
    if (row < 0 || row >= static_cast<int>(rows_.size()) || column < 0 ||
        column >= static_cast<int>(rows_[row].cells.size())) {
        // Tells a cell that does not exist from one that is merely empty.
        return "<none>";
    }
    return rows_[row].cells[column];
}

void FakeHost::SetRowCount(int rows) {
    std::lock_guard lock(mutex_);
    // Replaces the rows already there and logs no call; zero or a negative count leaves the window
    // empty.
    rows_.clear();
    for (int i = 0; i < rows; ++i) {
        rows_.push_back(Row{"pre" + std::to_string(i), std::vector<std::string>(8)});
    }
}

std::vector<Call> FakeHost::Calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::string> FakeHost::CallTexts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const Call& call : calls_) {
        texts.push_back(call.text);
    }
    return texts;
}

std::vector<std::string> FakeHost::CallTexts(const std::string& callback) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const Call& call : calls_) {
        if (call.name == callback) {
            texts.push_back(call.text);
        }
    }
    return texts;
}

int FakeHost::CallCount(const std::string& callback) const {
    std::lock_guard lock(mutex_);
    // Counts log entries, so ClearCalls brings this back to 0.
    return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                          [&](const Call& call) { return call.name == callback; }));
}

void FakeHost::ClearCalls() {
    std::lock_guard lock(mutex_);
    // callCounts_ is left alone, so the k of FailCall and ShortRead keeps running across a cleared
    // log.
    calls_.clear();
}

// The caller holds mutex_; locking again here would deadlock.
void FakeHost::Log(const std::string& name, std::string text) {
    calls_.push_back(Call{name, std::move(text)});
}

// Must run exactly once per callback, because asking also counts the call. With k = 2 planned, the
// first call gets false, the second true and the third false.
bool FakeHost::Fails(const std::string& callback) {
    const int k = ++callCounts_[callback];
    const auto it = failures_.find(callback);
    return it != failures_.end() &&
           std::find(it->second.begin(), it->second.end(), k) != it->second.end();
}

void FakeHost::GetSymbolInfo(const char* name, const char* member, uint32_t* value,
                             uint32_t* size) {
    std::lock_guard lock(mutex_);
    const std::string symbol = name ? name : "<null>";
    // Holds address and size for a symbol, or offset and size for a member; empty means not found.
    std::optional<std::pair<uint32_t, uint32_t>> found;
    if (member == nullptr) {
        Log("GetSymbolInfo", "GetSymbolInfo(" + symbol + ")");
        if (const auto it = symbols_.find(symbol); it != symbols_.end()) {
            found = it->second;
        }
    } else {
        Log("GetSymbolInfo", "GetSymbolInfo(" + symbol + "," + member + ")");
        if (const auto it = members_.find({symbol, member}); it != members_.end()) {
            found = it->second;
        }
    }
    // An injected failure leaves both outputs untouched, whatever leaveAbsentUntouched_ says.
    if (Fails("GetSymbolInfo")) {
        return;
    }
    if (!found && leaveAbsentUntouched_) {
        return;
    }
    *value = found ? found->first : 0;
    *size = found ? found->second : 0;
}

int FakeHost::ReadMemory(uint32_t address, uint32_t count, void* buffer) {
    std::function<void(uint32_t, uint32_t)> hook;
    {
        std::lock_guard lock(mutex_);
        // The hook is copied so that it can run unlocked: it may call this host's own methods, and
        // OnRead may replace it meanwhile. Reads are numbered after the hook, so a read made
        // inside it gets the lower k.
        hook = readHook_;
    }
    if (hook) {
        hook(address, count);
    }
    std::lock_guard lock(mutex_);
    Log("ReadMemory", "ReadMemory(" + Hex(address) + "," + std::to_string(count) + ")");
    // Taken before Fails raises the count, so it equals the number Fails is about to use: 1 for
    // the first read. A planned failure wins over a short read with the same k.
    const int k = callCounts_["ReadMemory"] + 1;
    if (Fails("ReadMemory")) {
        return 0;
    }
    uint32_t limit = count;
    if (const auto it = shortReads_.find(k); it != shortReads_.end()) {
        // Keeps the limit within 0 and count: for a 16-byte read, 5 gives 5, -1 gives 0 and 100
        // gives 16.
        limit = std::min<uint32_t>(count, static_cast<uint32_t>(std::max(it->second, 0)));
    }
    auto* out = static_cast<uint8_t*>(buffer);
    uint32_t done = 0;
    for (; done < limit; ++done) {
        const auto it = memory_.find(address + done);
        // The first gap ends the read even if later bytes are mapped. With only 0x100 to 0x102
        // mapped, 8 bytes from 0x100 return 3.
        if (it == memory_.end()) {
            break;
        }
        out[done] = it->second;
    }
    return static_cast<int>(done);
}

VELTO_WINDOW FakeHost::GetTaskWindow(int reserved) {
    std::lock_guard lock(mutex_);
    Log("GetTaskWindow", "GetTaskWindow(" + std::to_string(reserved) + ")");
    if (Fails("GetTaskWindow")) {
        return 0;
    }
    return window_;
}

// The first match decides: injected fault, scripted failure, scripted bytes, then a char read from
// memory. Scripts are found by the exact text, spaces included.
int FakeHost::Evaluate(const char* expression, void* buffer, uint32_t count) {
    std::lock_guard lock(mutex_);
    const std::string text = expression ? expression : "<null>";
    Log("Evaluate", "Evaluate(" + text + "," + std::to_string(count) + ")");
    if (Fails("Evaluate")) {
        return 0;
    }
    if (const auto it = expressionFailures_.find(text); it != expressionFailures_.end()) {
        return it->second;
    }
    if (const auto it = expressions_.find(text); it != expressions_.end()) {
        // Two scripted bytes with count 4 copy two and leave the rest of the buffer as it was.
        const uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(it->second.size()));
        std::memcpy(buffer, it->second.data(), n);
        // The bytes are already in the buffer here; only the returned number changes.
        if (const auto r = expressionResults_.find(text); r != expressionResults_.end()) {
            return r->second;
        }
        return static_cast<int>(n);
    }
    // A scripted expression of this form has been served above, so memory is the fallback. The
    // count test keeps a zero-length buffer from being written.
    if (const auto address = ParseCharExpression(text); address && count >= 1) {
        const auto it = memory_.find(*address);
        if (it == memory_.end()) {
            return 0;
        }
        *static_cast<uint8_t*>(buffer) = it->second;
        return 1;
    }
    return 0;
}

void FakeHost::AddColumn(VELTO_WINDOW window, const char* title) {
    std::lock_guard lock(mutex_);
    Log("AddColumn", "AddColumn(" + std::to_string(window) + "," + title + ")");
    if (Fails("AddColumn")) {
        return;
    }
    columns_.push_back(title);
}

void FakeHost::AddRow(VELTO_WINDOW window, const char* label) {
    std::lock_guard lock(mutex_);
    Log("AddRow", "AddRow(" + std::to_string(window) + "," + label + ")");
    if (Fails("AddRow")) {
        return;
    }
    // A row gets eight cells however many columns were added; SetCellText relies on that with its
    // fixed bound.
    rows_.push_back(Row{label, std::vector<std::string>(8)});
}

// Clears the texts of every row; the rows stay.
void FakeHost::ClearRows(VELTO_WINDOW window, int reserved) {
    std::lock_guard lock(mutex_);
    Log("ClearRows", "ClearRows(" + std::to_string(window) + "," + std::to_string(reserved) + ")");
    if (Fails("ClearRows")) {
        return;
    }
    for (Row& row : rows_) {
        // Each cell is emptied in place, so the cell count and the label survive.
        std::fill(row.cells.begin(), row.cells.end(), std::string());
    }
}

// Rows are counted from 1 here: RemoveRow(n) removes the n-th row, so the
// plug-in's "from rows down to taskCount + 2" leaves taskCount + 1 rows.
void FakeHost::RemoveRow(VELTO_WINDOW window, int row) {
    std::lock_guard lock(mutex_);
    Log("RemoveRow", "RemoveRow(" + std::to_string(window) + "," + std::to_string(row) + ")");
    if (Fails("RemoveRow")) {
        return;
    }
    // A number out of range is ignored without failing the test, but the call stays in the log.
    if (row >= 1 && row <= static_cast<int>(rows_.size())) {
        rows_.erase(rows_.begin() + (row - 1));
    }
}

int FakeHost::GetRowCount(VELTO_WINDOW window) {
    std::lock_guard lock(mutex_);
    Log("GetRowCount", "GetRowCount(" + std::to_string(window) + ")");
    if (Fails("GetRowCount")) {
        // Looks the same to the plug-in as an empty window.
        return 0;
    }
    return static_cast<int>(rows_.size());
}

void FakeHost::SetCellText(VELTO_WINDOW window, int row, int column, const char* text) {
    std::lock_guard lock(mutex_);
    Log("SetCellText", "SetCellText(" + std::to_string(window) + "," + std::to_string(row) + "," +
                           std::to_string(column) + "," + text + ")");
    if (Fails("SetCellText")) {
        return;
    }
    // Rows count from 0 here, unlike in RemoveRow: the first row is 0 here and 1 there.
    if (row >= 0 && row < static_cast<int>(rows_.size()) && column >= 0 && column < 8) {
        rows_[row].cells[column] = text;
    } else if (!lenientCells_) {
        ADD_FAILURE() << "SetCellText outside the window: row " << row << " column " << column;
    }
}

void ResetPlugin() {
    TASKS_ResetSnapshot();
    // Zeroes the bytes without running destructors, so whatever the state owns must be released
    // before this.
    std::memset(static_cast<void*>(&pluginState), 0, sizeof pluginState);
}

std::string CaptureStdout(const std::function<void()>& fn) {
    // Pushes out text buffered earlier, which would otherwise turn up in the capture. fn must not
    // start a capture itself, since GoogleTest allows one at a time.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

}  // namespace fake
