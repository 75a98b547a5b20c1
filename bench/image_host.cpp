// SPDX-License-Identifier: Apache-2.0
#include "bench/image_host.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "host/debugger_api.h"

namespace bench {
namespace {

// Answers a plug-in's debugger callbacks from one in-memory byte image and a fixed table of window
// rows. While recording is on, the recorded callbacks append a HostCall before doing their work;
// TakeCalls hands the list over and Replay sends it through the same member functions, so counters
// and table change as they would for a plug-in. The callbacks reach their host through this one
// pointer, so one host serves at a time.
ImageHost* active = nullptr;

// Cuts text that does not fit and always ends it with a zero, so size must be at least 1: with
// size 4, "Worker" becomes "Wor".
void CopyText(char* to, std::size_t size, const char* text) {
    std::size_t n = 0;
    for (; n + 1 < size && text[n] != '\0'; ++n) {
        to[n] = text[n];
    }
    to[n] = '\0';
}

}  // namespace

// The host constructed last takes over from an earlier one.
ImageHost::ImageHost(uint32_t base, std::size_t size) : base_(base), image_(size) {
    active = this;
}

ImageHost::~ImageHost() {
    // A newer host may have taken over; destroying the older one must not unhook it.
    if (active == this) {
        active = nullptr;
    }
}

ImageHost* ImageHost::Active() {
    return active;
}

void ImageHost::Install() const {
    const DEBUGGER_API api = velto::MakeDebuggerApi<ImageHost>();
    PLUGIN_SetAPI(&api);
}

void ImageHost::WriteBytes(uint32_t address, std::span<const uint8_t> bytes) {
    const uint64_t offset = uint64_t{address} - base_;
    // The first test is needed because an address below the base wraps to a huge offset, and
    // adding the size could wrap it back into range. With base 0x20000000 and 0x80000 bytes, 2
    // bytes at 0x2007FFFE just fit; 3 throw before anything is copied.
    if (address < base_ || offset + bytes.size() > image_.size()) {
        throw std::out_of_range("write outside the image");
    }
    std::memcpy(image_.data() + offset, bytes.data(), bytes.size());
}

// Goes byte by byte, so a range that runs out of the image throws at the first byte outside, with
// the bytes before it already set.
void ImageHost::Fill(uint32_t address, uint32_t count, uint8_t value) {
    for (uint32_t i = 0; i < count; ++i) {
        WriteU8(address + i, value);
    }
}

std::vector<HostCall> ImageHost::TakeCalls() {
    std::vector<HostCall> calls;
    calls.swap(calls_);
    return calls;
}

int ImageHost::ReadMemory(uint32_t address, uint32_t count, void* buffer) {
    // Recorded before the bounds check, so that a replay repeats failed reads too.
    if (recording_) {
        calls_.push_back(HostCall{HostCall::kRead, address, count, 0, 0, {}});
    }
    ++counters_.reads;
    if (address < base_ || address - base_ >= image_.size()) {
        return 0;
    }
    const std::size_t offset = address - base_;
    // A read across the end is cut short, not refused: 16 bytes asked at 8 before the end deliver
    // 8, and the return value says so.
    const std::size_t n = std::min<std::size_t>(count, image_.size() - offset);
    std::memcpy(buffer, image_.data() + offset, n);
    counters_.readBytes += n;
    return static_cast<int>(n);
}

int ImageHost::Evaluate(const char* expression, void* buffer, uint32_t count) {
    const std::optional<uint32_t> parsed = fake::ParseCharExpression(expression);
    // An expression that does not parse leaves no trace in the record or the counters. Otherwise
    // one byte is delivered, however large count is.
    if (count < 1 || !parsed) {
        return 0;
    }
    const uint32_t address = *parsed;
    if (recording_) {
        HostCall call{HostCall::kEvaluate, address, 1, 0, 0, {}};
        CopyText(call.text, sizeof call.text, expression);
        calls_.push_back(call);
    }
    ++counters_.evaluates;
    if (address < base_ || address - base_ >= image_.size()) {
        return 0;
    }
    *static_cast<uint8_t*>(buffer) = image_[address - base_];
    counters_.readBytes += 1;
    return 1;
}

void ImageHost::GetSymbolInfo(const char*, const char*, uint32_t* value, uint32_t* size) {
    *value = 0;
    *size = 0;
}

VELTO_WINDOW ImageHost::GetTaskWindow(int) {
    return kWindow;
}

void ImageHost::AddColumn(VELTO_WINDOW, const char*) {}

void ImageHost::AddRow(VELTO_WINDOW, const char* label) {
    if (recording_) {
        HostCall call{HostCall::kAddRow, 0, 0, 0, 0, {}};
        CopyText(call.text, sizeof call.text, label);
        calls_.push_back(call);
    }
    // When the table is full the row is dropped silently and the count stays.
    if (rows_ < kMaxRows) {
        CopyText(labels_[rows_], sizeof labels_[rows_], label);
        // The slot may still hold the texts of a row removed earlier, since RemoveRow only lowers
        // the count.
        std::memset(cells_[rows_], 0, sizeof cells_[rows_]);
        ++rows_;
    }
}

void ImageHost::ClearRows(VELTO_WINDOW, int) {
    if (recording_) {
        calls_.push_back(HostCall{HostCall::kClearRows, 0, 0, 0, 0, {}});
    }
    // Only the cell texts go; the rows, their labels and the count stay until RemoveRow.
    for (int r = 0; r < rows_; ++r) {
        for (auto& cell : cells_[r]) {
            cell[0] = '\0';
        }
    }
}

// Rows counted from 1, as the task window's host does.
void ImageHost::RemoveRow(VELTO_WINDOW, int row) {
    if (recording_) {
        calls_.push_back(HostCall{HostCall::kRemoveRow, 0, 0, row, 0, {}});
    }
    if (row < 1 || row > rows_) {
        return;
    }
    // Closes the gap by moving later rows up: of 4 rows, removing row 2 copies index 2 to 1 and 3
    // to 2.
    for (int r = row - 1; r + 1 < rows_; ++r) {
        std::memcpy(labels_[r], labels_[r + 1], sizeof labels_[r]);
        std::memcpy(cells_[r], cells_[r + 1], sizeof cells_[r]);
    }
    --rows_;
}

int ImageHost::GetRowCount(VELTO_WINDOW) {
    if (recording_) {
        calls_.push_back(HostCall{HostCall::kRowCount, 0, 0, 0, 0, {}});
    }
    return rows_;
}

void ImageHost::SetCellText(VELTO_WINDOW, int row, int column, const char* text) {
    if (recording_) {
        HostCall call{HostCall::kSetCell, 0, 0, row, column, {}};
        CopyText(call.text, sizeof call.text, text);
        calls_.push_back(call);
    }
    ++counters_.cells;
    // Rows count from 0 here, unlike in RemoveRow. A cell outside the table is counted but not
    // stored.
    if (row >= 0 && row < rows_ && column >= 0 && column < kColumns) {
        CopyText(cells_[row][column], kCellSize, text);
    }
}

uint8_t* SameLineOffset(std::vector<uint8_t>& buffer, std::uintptr_t source, std::size_t count) {
    constexpr std::size_t kLine = 64;
    // The shift below is at most 63 bytes, so one extra line leaves room for count bytes after it.
    // Resizing can move the data, so its address is taken only afterwards, and an earlier result
    // may no longer be valid.
    if (buffer.size() < count + kLine) {
        buffer.resize(count + kLine);
    }
    const std::uintptr_t from = source % kLine;
    const auto at = reinterpret_cast<std::uintptr_t>(buffer.data()) % kLine;
    // With the source at 16 in its line and the buffer at 48, the shift is (64 + 16 - 48) % 64 =
    // 32, and 48 + 32 = 80 lies at 16 again.
    return buffer.data() + (kLine + from - at) % kLine;
}

void ImageHost::Replay(std::span<const HostCall> calls) {
    // Kept between calls, so that repeated replays do not pay for the allocation each time.
    static thread_local std::vector<uint8_t> scratch;
    for (const HostCall& call : calls) {
        switch (call.kind) {
            case HostCall::kRead:
                // The plug-in's own buffer is its business; a host fills one.
                ReadMemory(call.address, call.count,
                           SameLineOffset(scratch,
                                          reinterpret_cast<std::uintptr_t>(image_.data()) +
                                              (call.address - base_),
                                          call.count));
                break;
            // Replays the expression text, not the address, so the cost of parsing is included.
            case HostCall::kEvaluate: {
                uint8_t byte = 0;
                Evaluate(call.text, &byte, 1);
                break;
            }
            case HostCall::kSetCell:
                SetCellText(kWindow, call.row, call.column, call.text);
                break;
            case HostCall::kAddRow:
                AddRow(kWindow, call.text);
                break;
            case HostCall::kRemoveRow:
                RemoveRow(kWindow, call.row);
                break;
            case HostCall::kClearRows:
                ClearRows(kWindow, 0);
                break;
            case HostCall::kRowCount:
                GetRowCount(kWindow);
                break;
        }
    }
}

}  // namespace bench
