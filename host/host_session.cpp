// SPDX-License-Identifier: Apache-2.0
#include "host/host_session.h"

#include <climits>
#include <span>
#include <string>

#include "host/debugger_api.h"
#include "host/expression.h"

namespace velto {
namespace {

HostSession* active = nullptr;

}  // namespace

HostSession::HostSession(Target& target)
    : target_(target), api_(MakeDebuggerApi<HostSession>()), previous_(active) {
    active = this;
}

HostSession::~HostSession() {
    if (active == this) {
        active = previous_;
    }
}

HostSession* HostSession::Active() {
    return active;
}

void HostSession::GetSymbolInfo(const char* name, const char* member, uint32_t* value,
                                uint32_t* size) {
    if (value == nullptr || size == nullptr) {
        return;
    }
    std::optional<Extent> found;
    if (name != nullptr) {
        found = member == nullptr ? target_.Symbols().Global(name)
                                  : target_.Symbols().Member(name, member);
    }
    // Absent: address or offset 0 and size 0.
    *value = found ? found->value : 0;
    *size = found ? found->size : 0;
}

int HostSession::ReadMemory(uint32_t address, uint32_t count, void* buffer) {
    if (buffer == nullptr || count == 0 || (readLimit_ && count > *readLimit_)) {
        return 0;
    }
    const uint32_t bounded = count > INT_MAX ? INT_MAX : count;
    auto read = target_.Memory().Read(address, std::span(static_cast<uint8_t*>(buffer), bounded));
    if (!read) {
        if (!linkError_) {
            linkError_ = read.error();
        }
        return 0;
    }
    // Memory that is not there is a failed read, not a read of nothing: the
    // plug-in's task walk ends only on a negative result, and would list a
    // task of zeros from a link into unreadable memory.
    return *read == 0 ? -1 : static_cast<int>(*read);
}

int HostSession::Evaluate(const char* expression, void* buffer, uint32_t count) {
    if (expression == nullptr || buffer == nullptr || count == 0) {
        return -1;
    }
    const EvalResult result = velto::Evaluate(expression, target_.Symbols(), target_.Memory());
    if (!result.ok) {
        // Refused syntax is an error; a value that is not there is no value.
        return result.failure == EvalFailure::Refused ? -1 : 0;
    }
    const uint32_t bounded = count > INT_MAX ? INT_MAX : count;
    StoreValue(result.value, std::span(static_cast<uint8_t*>(buffer), bounded));
    return static_cast<int>(bounded);
}

void HostSession::AddColumn(VELTO_WINDOW window, const char* title) {
    if (window == WINDOW_HANDLE) {
        window_.AddColumn(title != nullptr ? title : "");
    }
}

void HostSession::AddRow(VELTO_WINDOW window, const char* label) {
    if (window == WINDOW_HANDLE) {
        window_.AddRow(label != nullptr ? label : "");
    }
}

void HostSession::ClearRows(VELTO_WINDOW window, int) {
    if (window == WINDOW_HANDLE) {
        window_.ClearRows();
    }
}

void HostSession::RemoveRow(VELTO_WINDOW window, int row) {
    if (window == WINDOW_HANDLE) {
        window_.RemoveRow(row);
    }
}

int HostSession::GetRowCount(VELTO_WINDOW window) {
    return window == WINDOW_HANDLE ? window_.RowCount() : 0;
}

void HostSession::SetCellText(VELTO_WINDOW window, int row, int column, const char* text) {
    if (window != WINDOW_HANDLE || !window_.SetCell(row, column, text != nullptr ? text : "")) {
        ++rejectedCells_;
    }
}

}  // namespace velto
