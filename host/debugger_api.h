// SPDX-License-Identifier: Apache-2.0
// Builds a complete DEBUGGER_API (count 17, every slot set) whose callbacks
// serve the plug-in from one host object. Header-only and free of the rest of
// the host toolkit, so that the plug-in-only builds (the Windows DLL's tests)
// use it too.
//
// The slots are plain C function pointers without a context argument: each
// trampoline asks Host::Active() for the object to call (nullptr: the slot
// answers with its failure value). Nothing unwinds into the plug-in: an
// exception thrown by a host method is caught in the trampoline, which then
// answers with the slot's failure value (0 bytes, no symbol, no window, -1
// from Evaluate).
//
// What a host provides is the concept DebuggerHost below; a host may also
// have a static void UnusedSlot(), called when the plug-in calls a slot it
// must never call (a test can fail there).
#ifndef VELTO_HOST_DEBUGGER_API_H
#define VELTO_HOST_DEBUGGER_API_H

#include <concepts>
#include <cstdint>

#include "plugin/velto_abi.h"

namespace velto {

// A host object that serves the plug-in's callbacks: the one active object
// of its type and a member for each callback slot, with that slot's
// arguments and result.
template <class Host>
concept DebuggerHost = requires(Host& host, const char* text, uint32_t* out, uint32_t number,
                                void* buffer, VELTO_WINDOW window, int index) {
    { Host::Active() } -> std::same_as<Host*>;
    { host.GetSymbolInfo(text, text, out, out) } -> std::same_as<void>;
    { host.ReadMemory(number, number, buffer) } -> std::same_as<int>;
    { host.GetTaskWindow(index) } -> std::same_as<VELTO_WINDOW>;
    { host.Evaluate(text, buffer, number) } -> std::same_as<int>;
    { host.AddColumn(window, text) } -> std::same_as<void>;
    { host.AddRow(window, text) } -> std::same_as<void>;
    { host.ClearRows(window, index) } -> std::same_as<void>;
    { host.RemoveRow(window, index) } -> std::same_as<void>;
    { host.GetRowCount(window) } -> std::same_as<int>;
    { host.SetCellText(window, index, index, text) } -> std::same_as<void>;
};

namespace debugger_api_detail {

// Calls fn on the active host, or answers failure when there is none or it
// throws.
template <class Host, class R, class Fn>
R Serve(R failure, Fn fn) noexcept {
    try {
        if (Host* host = Host::Active()) {
            return fn(*host);
        }
    } catch (...) {
    }
    return failure;
}

template <class Host, class Fn>
void ServeVoid(Fn fn) noexcept {
    try {
        if (Host* host = Host::Active()) {
            fn(*host);
        }
    } catch (...) {
    }
}

template <DebuggerHost Host>
struct Trampolines {
    static void GetSymbolInfo(const char* name, const char* member, uint32_t* value,
                              uint32_t* size) {
        ServeVoid<Host>([&](Host& h) { h.GetSymbolInfo(name, member, value, size); });
    }
    static int ReadMemory(uint32_t address, uint32_t count, void* buffer) {
        return Serve<Host, int>(0, [&](Host& h) { return h.ReadMemory(address, count, buffer); });
    }
    static VELTO_WINDOW GetTaskWindow(int reserved) {
        return Serve<Host, VELTO_WINDOW>(0, [&](Host& h) { return h.GetTaskWindow(reserved); });
    }
    static int Evaluate(const char* expression, void* buffer, uint32_t count) {
        return Serve<Host, int>(-1, [&](Host& h) { return h.Evaluate(expression, buffer, count); });
    }
    static void AddColumn(VELTO_WINDOW window, const char* title) {
        ServeVoid<Host>([&](Host& h) { h.AddColumn(window, title); });
    }
    static void AddRow(VELTO_WINDOW window, const char* label) {
        ServeVoid<Host>([&](Host& h) { h.AddRow(window, label); });
    }
    static void ClearRows(VELTO_WINDOW window, int reserved) {
        ServeVoid<Host>([&](Host& h) { h.ClearRows(window, reserved); });
    }
    static void RemoveRow(VELTO_WINDOW window, int row) {
        ServeVoid<Host>([&](Host& h) { h.RemoveRow(window, row); });
    }
    static int GetRowCount(VELTO_WINDOW window) {
        return Serve<Host, int>(0, [&](Host& h) { return h.GetRowCount(window); });
    }
    static void SetCellText(VELTO_WINDOW window, int row, int column, const char* text) {
        ServeVoid<Host>([&](Host& h) { h.SetCellText(window, row, column, text); });
    }
    static void Unused() {
        if constexpr (requires { Host::UnusedSlot(); }) {
            try {
                Host::UnusedSlot();
            } catch (...) {
            }
        }
    }
};

}  // namespace debugger_api_detail

template <DebuggerHost Host>
DEBUGGER_API MakeDebuggerApi() {
    using T = debugger_api_detail::Trampolines<Host>;
    DEBUGGER_API api{};
    api.count = DEBUGGER_API_COUNT;
    api.GetSymbolInfo = T::GetSymbolInfo;
    api.ReadMemory = T::ReadMemory;
    api.GetTaskWindow = T::GetTaskWindow;
    api.Evaluate = T::Evaluate;
    api.AddColumn = T::AddColumn;
    api.AddRow = T::AddRow;
    api.ClearRows = T::ClearRows;
    api.unused7 = T::Unused;
    api.RemoveRow = T::RemoveRow;
    api.unused9 = T::Unused;
    api.unused10 = T::Unused;
    api.unused11 = T::Unused;
    api.GetRowCount = T::GetRowCount;
    api.SetCellText = T::SetCellText;
    api.unused14 = T::Unused;
    api.unused15 = T::Unused;
    api.unused16 = T::Unused;
    return api;
}

}  // namespace velto

#endif
