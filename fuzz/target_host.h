// SPDX-License-Identifier: Apache-2.0
// A compact debugger host for the fuzz harnesses: a target whose debug
// information, memory and host faults all come from the fuzz input.
//
// Unlike the test suite's fake host it keeps no call log and uses no test
// framework, so that a harness runs many thousands of inputs a second. It
// checks what a real host would otherwise suffer silently: every text the
// plug-in hands over is terminated and within the plug-in's buffer sizes,
// cells are addressed inside the window, the window handle is the one given
// out, and no unused slot is ever called. A broken check aborts, which
// libFuzzer reports as a crash with the input that caused it.
#ifndef VELTO_FUZZ_TARGET_HOST_H
#define VELTO_FUZZ_TARGET_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "plugin/velto_abi.h"

namespace fuzzhost {

// Aborts with a message on standard error when ok is false.
void Check(bool ok, const char* what);

// The harnesses over this host need no LLVMFuzzerInitialize of their own:
// it is here, and sends standard output to /dev/null (the plug-in's lines,
// warnings and "could not read task PC", on every input would slow the run).

struct Region {
    uint32_t base = 0;
    std::vector<uint8_t> bytes;
};

struct Symbol {
    std::string type;    // symbol name, or the type of a member
    std::string member;  // empty for a global symbol
    uint32_t value = 0;  // address or offset
    uint32_t size = 0;
};

struct Expression {
    std::string text;
    std::vector<uint8_t> bytes;  // written, at most the count asked
    int result = 0;              // returned
};

// When the n-th call (from 1) of a callback fails: every call whose number
// is a multiple of `period` after `phase`, none when period is 0.
struct FaultPlan {
    uint32_t period = 0;
    uint32_t phase = 0;
    bool Hits(uint32_t call) const {
        return period != 0 && call > phase && (call - phase) % period == 0;
    }
};

enum Callback {
    CB_GET_SYMBOL_INFO,
    CB_READ_MEMORY,
    CB_GET_TASK_WINDOW,
    CB_EVALUATE,
    CB_ADD_COLUMN,
    CB_ADD_ROW,
    CB_CLEAR_ROWS,
    CB_REMOVE_ROW,
    CB_GET_ROW_COUNT,
    CB_SET_CELL_TEXT,
    CB_COUNT
};

struct Row {
    std::string label;
    std::string cells[8];
};

struct Target {
    std::vector<Region> memory;
    std::vector<Symbol> symbols;
    std::vector<Expression> expressions;
    // Absent symbols: write 0 to both outputs, or leave them untouched.
    bool leaveAbsentUntouched = false;

    // A failing call: GetSymbolInfo finds nothing, ReadMemory and Evaluate
    // return failResult without writing, GetTaskWindow returns 0, the window
    // callbacks are ignored, GetRowCount returns failResult.
    FaultPlan faults[CB_COUNT];
    int failResult = 0;
    // ReadMemory calls hit by this plan deliver only shortBytes bytes.
    FaultPlan shortReads;
    uint32_t shortBytes = 0;

    VELTO_WINDOW window = 1;  // 0: no task window
    int columns = 0;
    std::vector<Row> rows;

    uint32_t calls[CB_COUNT] = {};
    bool faultInjected = false;  // a fault plan hit since the last clear

    // Little-endian words and bytes into memory (regions must exist).
    void Write(uint32_t address, const void* data, uint32_t count);
    void WriteU32(uint32_t address, uint32_t value) { Write(address, &value, 4); }
    // Reads as the host would (no faults); returns the bytes delivered.
    uint32_t Read(uint32_t address, uint32_t count, void* out) const;
    bool Mapped(uint32_t address) const;

    // The target the callbacks serve; aborts when none is active.
    static Target* Active();
    // A slot the plug-in must never call was called: aborts.
    static void UnusedSlot();

    // The callbacks (Api() serves the active target through them).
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
    // Counts the call; true when the callback's fault plan hits it.
    bool Fails(Callback callback);
    void CheckWindow(VELTO_WINDOW window) const;
};

// Makes target the one the callbacks serve.
void Activate(Target* target);

// A complete, compatible table (velto::MakeDebuggerApi) serving the active
// target.
DEBUGGER_API Api();

// Zeroes the plug-in's state as at load time, releasing the snapshot first.
void ResetPlugin();

}  // namespace fuzzhost

#endif
