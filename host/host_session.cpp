#include "host/host_session.h"

#include <climits>
#include <span>
#include <string>

#include "host/expression.h"

namespace velto {
namespace {

HostSession* active = nullptr;

// Trampolines: nothing may unwind into the plug-in, so every one of them
// catches and answers with its failure value.
void CbGetSymbolInfo(const char* name, const char* member, uint32_t* value, uint32_t* size) {
    try {
        if (HostSession* s = HostSession::Active()) {
            s->GetSymbolInfo(name, member, value, size);
        }
    } catch (...) {
    }
}

int CbReadMemory(uint32_t address, uint32_t count, void* buffer) {
    try {
        HostSession* s = HostSession::Active();
        return s != nullptr ? s->ReadMemory(address, count, buffer) : 0;
    } catch (...) {
        return 0;
    }
}

VELTO_WINDOW CbGetTaskWindow(int) {
    HostSession* s = HostSession::Active();
    return s != nullptr ? s->GetTaskWindow() : 0;
}

int CbEvaluate(const char* expression, void* buffer, uint32_t count) {
    try {
        HostSession* s = HostSession::Active();
        return s != nullptr ? s->Evaluate(expression, buffer, count) : 0;
    } catch (...) {
        return 0;
    }
}

void CbAddColumn(VELTO_WINDOW window, const char* title) {
    try {
        if (HostSession* s = HostSession::Active()) {
            s->AddColumn(window, title);
        }
    } catch (...) {
    }
}

void CbAddRow(VELTO_WINDOW window, const char* label) {
    try {
        if (HostSession* s = HostSession::Active()) {
            s->AddRow(window, label);
        }
    } catch (...) {
    }
}

void CbClearRows(VELTO_WINDOW window, int) {
    if (HostSession* s = HostSession::Active()) {
        s->ClearRows(window);
    }
}

void CbRemoveRow(VELTO_WINDOW window, int row) {
    if (HostSession* s = HostSession::Active()) {
        s->RemoveRow(window, row);
    }
}

int CbGetRowCount(VELTO_WINDOW window) {
    HostSession* s = HostSession::Active();
    return s != nullptr ? s->GetRowCount(window) : 0;
}

void CbSetCellText(VELTO_WINDOW window, int row, int column, const char* text) {
    try {
        if (HostSession* s = HostSession::Active()) {
            s->SetCellText(window, row, column, text);
        }
    } catch (...) {
    }
}

// Positions the plug-in never calls; they must still be set.
void CbUnused() {}

}  // namespace

HostSession::HostSession(Target& target) : target_(target), previous_(active) {
    api_.count = DEBUGGER_API_COUNT;
    api_.GetSymbolInfo = CbGetSymbolInfo;
    api_.ReadMemory = CbReadMemory;
    api_.GetTaskWindow = CbGetTaskWindow;
    api_.Evaluate = CbEvaluate;
    api_.AddColumn = CbAddColumn;
    api_.AddRow = CbAddRow;
    api_.ClearRows = CbClearRows;
    api_.unused7 = CbUnused;
    api_.RemoveRow = CbRemoveRow;
    api_.unused9 = CbUnused;
    api_.unused10 = CbUnused;
    api_.unused11 = CbUnused;
    api_.GetRowCount = CbGetRowCount;
    api_.SetCellText = CbSetCellText;
    api_.unused14 = CbUnused;
    api_.unused15 = CbUnused;
    api_.unused16 = CbUnused;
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
    if (buffer == nullptr || count == 0) {
        return 0;
    }
    const uint32_t bounded = count > INT_MAX ? INT_MAX : count;
    return static_cast<int>(
        target_.Memory().Read(address, std::span(static_cast<uint8_t*>(buffer), bounded)));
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
        target_.Window().AddColumn(title != nullptr ? title : "");
    }
}

void HostSession::AddRow(VELTO_WINDOW window, const char* label) {
    if (window == WINDOW_HANDLE) {
        target_.Window().AddRow(label != nullptr ? label : "");
    }
}

void HostSession::ClearRows(VELTO_WINDOW window) {
    if (window == WINDOW_HANDLE) {
        target_.Window().ClearRows();
    }
}

void HostSession::RemoveRow(VELTO_WINDOW window, int row) {
    if (window == WINDOW_HANDLE) {
        target_.Window().RemoveRow(row);
    }
}

int HostSession::GetRowCount(VELTO_WINDOW window) const {
    return window == WINDOW_HANDLE ? target_.Window().RowCount() : 0;
}

void HostSession::SetCellText(VELTO_WINDOW window, int row, int column, const char* text) {
    if (window != WINDOW_HANDLE ||
        !target_.Window().SetCell(row, column, text != nullptr ? text : "")) {
        ++rejectedCells_;
    }
}

}  // namespace velto
