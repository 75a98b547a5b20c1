// Target memory of the host toolkit served from a live target over the GDB
// remote protocol: owns the client and, unless turned off, the cache in
// front of it.
#pragma once

#include <memory>
#include <optional>

#include "host/gdb/client.h"
#include "host/gdb/memory_cache.h"
#include "host/target.h"

namespace velto::gdb {

class LiveMemory final : public velto::MemorySource {
  public:
    explicit LiveMemory(Client client, bool cached = true, CacheOptions options = {});

    // The readable prefix, as the host's memory interface has it. A failure
    // of the link reads as 0 bytes; lastError() then tells what happened.
    size_t Read(uint32_t address, std::span<uint8_t> out) override;

    Client& client() { return *client_; }
    MemoryCache* cache() { return cache_ ? &*cache_ : nullptr; }
    const std::optional<Error>& lastError() const { return lastError_; }

  private:
    std::unique_ptr<Client> client_;  // stays put for the cache's reference
    std::optional<MemoryCache> cache_;
    std::optional<Error> lastError_;
};

}  // namespace velto::gdb
