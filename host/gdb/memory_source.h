// Something target memory can be read from.
#pragma once

#include <cstdint>
#include <span>

#include "host/gdb/result.h"

namespace velto::gdb {

// A range of target addresses [address, address + size).
struct ByteRange {
    uint32_t address = 0;
    uint32_t size = 0;
};

class MemorySource {
  public:
    virtual ~MemorySource() = default;
    // Fills out from address on. Returns how many bytes were read: all of
    // them, or fewer when the byte at address + result cannot be read (the
    // bytes after it are left untouched, never invented). A read that would
    // pass the end of the 32-bit address space stops there. Errors are for
    // failures of the link itself (connection lost, time-out, garbage).
    virtual Result<std::size_t> Read(uint32_t address, std::span<uint8_t> out) = 0;
};

}  // namespace velto::gdb
