// Something target memory can be read from: files (ImageMemory), a GDB
// server (gdb::Client) or the cache in front of one (gdb::MemoryCache).
#ifndef VELTO_HOST_MEMORY_SOURCE_H
#define VELTO_HOST_MEMORY_SOURCE_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "host/result.h"

namespace velto {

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
    // failures of the link itself (connection lost, time-out, garbage),
    // never for memory that is simply not there.
    virtual Result<std::size_t> Read(uint32_t address, std::span<uint8_t> out) = 0;
};

}  // namespace velto

#endif
