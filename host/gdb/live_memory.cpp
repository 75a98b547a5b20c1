/*
 * Serves reads from the cache if there is one, else straight from the client.
 */
#include "host/gdb/live_memory.h"

namespace velto::gdb {

LiveMemory::LiveMemory(Client client, bool cached, CacheOptions options)
    : client_(std::make_unique<Client>(std::move(client))) {
    if (cached)
        cache_.emplace(*client_, options);
}

size_t LiveMemory::Read(uint32_t address, std::span<uint8_t> out) {
    gdb::MemorySource& source = cache_ ? static_cast<gdb::MemorySource&>(*cache_) : *client_;
    auto n = source.Read(address, out);
    if (!n) {
        // A later successful read does not clear this, so it describes the latest failure.
        lastError_ = n.error();
        return 0;
    }
    return *n;
}

}  // namespace velto::gdb
