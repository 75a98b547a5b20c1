// SPDX-License-Identifier: Apache-2.0
#include "fuzz/target_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/debugger_api.h"
#include "plugin/state.h"
#include "tasks/tasks.h"
#include "tests/support/target_image.h"

namespace fuzzhost {

namespace {

// Plays the debugger for the plug-in under fuzzing. The table from Api() holds plain function
// pointers without a context, so each callback finds its Target through this pointer, which
// Activate must set beforehand. A callback first checks the plug-in's arguments, then counts the
// call and asks its fault plan whether to fail, and only then serves it from the target's symbols,
// memory, expressions or rows. Arguments are therefore checked even on calls that are made to
// fail.
Target* active = nullptr;

// The longest texts the plug-in builds: cells and expressions in 50-byte
// buffers, row labels in 10 bytes, column titles are constants.
constexpr size_t kCellMax = 49;
constexpr size_t kLabelMax = 9;
constexpr size_t kTitleMax = 64;

// Length of a text the plug-in handed over, checked to end within max
// characters. Reads at most max + 1 bytes, so an unterminated text is
// reported here (or by AddressSanitizer) rather than read on and on.
size_t CheckedLength(const char* text, size_t max, const char* what) {
    Check(text != nullptr, what);
    // A result of max + 1 means no terminator was found among the bytes allowed, so the next check
    // fails.
    const size_t length = strnlen(text, max + 1);
    Check(length <= max, what);
    return length;
}

}  // namespace

// The count goes up before the plan is asked, so calls are numbered from 1. With period 3 and
// phase 2, calls 5, 8 and 11 fail.
bool Target::Fails(Callback callback) {
    const uint32_t call = ++calls[callback];
    if (faults[callback].Hits(call)) {
        faultInjected = true;
        return true;
    }
    return false;
}

// A target whose window is 0 accepts no handle at all, so any window callback aborts after
// GetTaskWindow has answered 0.
void Target::CheckWindow(VELTO_WINDOW window) const {
    Check(window != 0 && window == this->window, "window handle not the host's");
}

void Target::GetSymbolInfo(const char* name, const char* member, uint32_t* value, uint32_t* size) {
    CheckedLength(name, 255, "symbol name unterminated");
    if (member != nullptr) {
        CheckedLength(member, 255, "member name unterminated");
    }
    Check(value != nullptr && size != nullptr, "GetSymbolInfo without outputs");
    // An injected fault leaves both outputs as the caller set them, whatever leaveAbsentUntouched
    // says.
    if (Fails(CB_GET_SYMBOL_INFO)) {
        return;
    }
    for (const Symbol& s : symbols) {
        // A null member matches only entries with an empty member name; among duplicates the first
        // one listed wins.
        if (s.type == name && (member == nullptr ? s.member.empty() : s.member == member)) {
            *value = s.value;
            *size = s.size;
            return;
        }
    }
    if (!leaveAbsentUntouched) {
        *value = 0;
        *size = 0;
    }
}

int Target::ReadMemory(uint32_t address, uint32_t count, void* buffer) {
    Check(buffer != nullptr, "ReadMemory without a buffer");
    // Taken before Fails counts the call, hence the + 1: both plans then see the same number. If
    // both hit, the full failure wins over the short read.
    const uint32_t call = calls[CB_READ_MEMORY] + 1;
    if (Fails(CB_READ_MEMORY)) {
        return failResult;
    }
    uint32_t limit = count;
    if (shortReads.Hits(call)) {
        faultInjected = true;
        limit = std::min(count, shortBytes);
    }
    return static_cast<int>(Read(address, limit, buffer));
}

VELTO_WINDOW Target::GetTaskWindow(int reserved) {
    Check(reserved == 0, "GetTaskWindow argument not 0");
    if (Fails(CB_GET_TASK_WINDOW)) {
        return 0;
    }
    return window;
}

int Target::Evaluate(const char* expression, void* buffer, uint32_t count) {
    CheckedLength(expression, kCellMax, "expression unterminated or too long");
    Check(buffer != nullptr && count >= 1 && count <= 4, "Evaluate buffer");
    if (Fails(CB_EVALUATE)) {
        return failResult;
    }
    // Listed expressions come before the computed ones, so an input can override what a character
    // expression would read from memory.
    for (const Expression& e : expressions) {
        if (e.text == expression) {
            if (!e.bytes.empty()) {
                // The copy is cut to the caller's buffer, but the listed result is returned
                // unchanged and may differ from the bytes written.
                std::memcpy(buffer, e.bytes.data(), std::min<size_t>(count, e.bytes.size()));
            }
            return e.result;
        }
    }
    if (const auto address = fake::ParseCharExpression(expression)) {
        uint8_t byte = 0;
        // An unmapped address answers 0 and leaves the buffer untouched.
        if (Read(*address, 1, &byte) != 1) {
            return 0;
        }
        *static_cast<uint8_t*>(buffer) = byte;
        return 1;
    }
    return 0;
}

void Target::AddColumn(VELTO_WINDOW window, const char* title) {
    CheckWindow(window);
    CheckedLength(title, kTitleMax, "column title");
    if (Fails(CB_ADD_COLUMN)) {
        return;
    }
    ++columns;
}

void Target::AddRow(VELTO_WINDOW window, const char* label) {
    CheckWindow(window);
    const size_t length = CheckedLength(label, kLabelMax, "row label");
    if (Fails(CB_ADD_ROW)) {
        return;
    }
    rows.push_back(Row{std::string(label, length), {}});
}

// Clears the texts; the rows stay.
void Target::ClearRows(VELTO_WINDOW window, int reserved) {
    CheckWindow(window);
    Check(reserved == 0, "ClearRows argument not 0");
    if (Fails(CB_CLEAR_ROWS)) {
        return;
    }
    for (Row& row : rows) {
        for (std::string& cell : row.cells) {
            cell.clear();
        }
    }
}

// Rows count from 1 here: RemoveRow(n) removes the n-th row.
void Target::RemoveRow(VELTO_WINDOW window, int row) {
    CheckWindow(window);
    if (Fails(CB_REMOVE_ROW)) {
        return;
    }
    // A number outside 1 to the row count is ignored rather than reported. With three rows, 3
    // erases index 2, whereas SetCellText counts rows from 0.
    if (row >= 1 && static_cast<size_t>(row) <= rows.size()) {
        rows.erase(rows.begin() + (row - 1));
    }
}

int Target::GetRowCount(VELTO_WINDOW window) {
    CheckWindow(window);
    if (Fails(CB_GET_ROW_COUNT)) {
        return failResult;
    }
    return static_cast<int>(rows.size());
}

void Target::SetCellText(VELTO_WINDOW window, int row, int column, const char* text) {
    CheckWindow(window);
    const size_t length = CheckedLength(text, kCellMax, "cell text");
    // The bound matches the size of Row::cells.
    Check(column >= 0 && column < 8, "cell column outside the window");
    if (Fails(CB_SET_CELL_TEXT)) {
        return;
    }
    // A row outside the window is only wrong when the host has kept every
    // row call so far: a dropped AddRow leaves the plug-in one row ahead.
    if (row < 0 || static_cast<size_t>(row) >= rows.size()) {
        Check(faultInjected, "cell row outside the window");
        return;
    }
    rows[static_cast<size_t>(row)].cells[column].assign(text, length);
}

void Target::UnusedSlot() {
    Check(false, "unused host slot called");
}

// Aborts rather than throws, because the trampolines catch every exception and would hide a failed
// check.
void Check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "target host check failed: %s\n", what);
        std::abort();
    }
}


// Looks up the region for each byte, so data may span regions; bytes that fall in none are
// dropped.
void Target::Write(uint32_t address, const void* data, uint32_t count) {
    const auto* in = static_cast<const uint8_t*>(data);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t a = address + i;
        for (Region& r : memory) {
            // The subtraction is unsigned: an address below the base wraps to a huge offset, so
            // one comparison tests both ends.
            if (a - r.base < r.bytes.size()) {
                r.bytes[a - r.base] = in[i];
                break;
            }
        }
    }
}

// Copies run by run, changing region where one ends, and stops at the first unmapped byte. With
// 16-byte regions at 0x1000 and 0x1010, reading 8 bytes at 0x100C takes 4 from each.
uint32_t Target::Read(uint32_t address, uint32_t count, void* out) const {
    auto* dst = static_cast<uint8_t*>(out);
    uint32_t done = 0;
    while (done < count) {
        const uint32_t a = address + done;  // wraps like the target's bus
        const Region* region = nullptr;
        for (const Region& r : memory) {
            if (a - r.base < r.bytes.size()) {
                region = &r;
                break;
            }
        }
        if (region == nullptr) {
            break;
        }
        const uint32_t offset = a - region->base;
        const uint32_t n =
            std::min<uint32_t>(count - done, static_cast<uint32_t>(region->bytes.size()) - offset);
        std::memcpy(dst + done, region->bytes.data() + offset, n);
        done += n;
    }
    return done;
}

bool Target::Mapped(uint32_t address) const {
    uint8_t byte;
    return Read(address, 1, &byte) == 1;
}

Target* Target::Active() {
    Check(active != nullptr, "no active target");
    return active;
}

// Keeps only the pointer, so the target must outlive the callbacks it serves. After nullptr, the
// next callback aborts in Active().
void Activate(Target* target) {
    active = target;
}

DEBUGGER_API Api() {
    return velto::MakeDebuggerApi<Target>();
}

void ResetPlugin() {
    // Released before the state is zeroed, so the release still sees what the plug-in left there.
    TASKS_ResetSnapshot();
    std::memset(static_cast<void*>(&pluginState), 0, sizeof pluginState);
}

}  // namespace fuzzhost

// libFuzzer calls this once, before the first input. Standard error stays open for the messages of
// failed checks.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzzhost::Check(std::freopen("/dev/null", "w", stdout) != nullptr, "stdout to /dev/null");
    return 0;
}
