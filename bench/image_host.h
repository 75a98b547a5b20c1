// SPDX-License-Identifier: Apache-2.0
// A lean debugger host for benchmarks: target memory is one flat image, the
// task window is a fixed table, and every callback does the least a real
// host must (bounds check and copy, store a cell text). It can record the
// sequence of callbacks a plug-in call makes and replay it without the
// plug-in, which tells the host's own share of the time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "plugin/velto_abi.h"
#include "tests/support/target_image.h"

namespace bench {

struct HostCall {
    enum Kind : uint8_t { kRead, kEvaluate, kSetCell, kAddRow, kRemoveRow, kClearRows, kRowCount };
    Kind kind;
    uint32_t address;  // kRead, kEvaluate (the byte the expression names)
    uint32_t count;    // kRead
    int row, column;   // kSetCell, kRemoveRow
    char text[64];     // kSetCell, kAddRow, kEvaluate (the expression)
};

struct HostCounters {
    uint64_t reads = 0;      // ReadMemory calls
    uint64_t readBytes = 0;  // bytes they delivered
    uint64_t evaluates = 0;  // Evaluate calls that read a byte
    uint64_t cells = 0;      // SetCellText calls
};

// Room for count bytes in buffer (grown as needed) at the same offset within
// a cache line as source: string moves of some CPUs run many times slower
// between buffers that differ there, which would make a copy's time depend
// on where a vector happens to lie.
uint8_t* SameLineOffset(std::vector<uint8_t>& buffer, std::uintptr_t source, std::size_t count);

class ImageHost : public fake::ImageWrites<ImageHost> {
  public:
    static constexpr int kMaxRows = 128;
    static constexpr int kColumns = 8;
    static constexpr int kCellSize = 50;

    static constexpr VELTO_WINDOW kWindow = 1;  // the task window's handle

    ImageHost(uint32_t base, std::size_t size);  // becomes the active host
    ~ImageHost();
    ImageHost(const ImageHost&) = delete;
    ImageHost& operator=(const ImageHost&) = delete;

    // The host the callbacks serve (nullptr: none).
    static ImageHost* Active();
    // A complete table (velto::MakeDebuggerApi) serving the active host,
    // handed to the plug-in.
    void Install() const;

    uint32_t base() const { return base_; }
    std::span<const uint8_t> image() const { return image_; }
    // WriteU32, WriteU16, WriteU8 and WriteString (with its zero) come from
    // ImageWrites; a write outside the image throws std::out_of_range.
    void WriteBytes(uint32_t address, std::span<const uint8_t> bytes);
    void Fill(uint32_t address, uint32_t count, uint8_t value);

    const HostCounters& counters() const { return counters_; }
    void ResetCounters() { counters_ = {}; }
    void Record(bool on) { recording_ = on; }
    std::vector<HostCall> TakeCalls();
    // Makes the recorded calls again, straight into this host.
    void Replay(std::span<const HostCall> calls);

    int rows() const { return rows_; }
    const char* Cell(int row, int column) const { return cells_[row][column]; }

    // Callbacks. No symbols (the layout is set straight into the plug-in's
    // state), one task window whose handle is not checked.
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
    uint32_t base_;
    std::vector<uint8_t> image_;
    HostCounters counters_;
    bool recording_ = false;
    std::vector<HostCall> calls_;
    int rows_ = 0;
    char labels_[kMaxRows][16] = {};
    char cells_[kMaxRows][kColumns][kCellSize] = {};
};

}  // namespace bench
