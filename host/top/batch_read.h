// Many small reads of target memory in one pipelined batch: ranges that lie
// close together share one 'm' packet, the packets go out back to back and
// their answers come back in one round trip. What was read is kept by
// address for the caller to look up.
#ifndef VELTO_HOST_TOP_BATCH_READ_H
#define VELTO_HOST_TOP_BATCH_READ_H

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "host/gdb/client.h"
#include "host/memory_source.h"
#include "host/result.h"

namespace velto::top {

// Bytes read from the target, by address.
class Fetched {
  public:
    void Add(uint32_t address, std::vector<uint8_t> bytes);
    // The bytes [address, address + size) when one read holds them all.
    std::optional<std::span<const uint8_t>> Get(uint32_t address, uint32_t size) const;
    // The longest run of bytes held from address on, at most max.
    std::span<const uint8_t> From(uint32_t address, uint32_t max) const;
    void Clear() { pieces_.clear(); }

  private:
    struct Piece {
        uint32_t address = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> pieces_;
};

// Reads every range into fetched. Ranges closer than a few bytes are
// merged (up to the client's packet size); a merged packet the stub
// refuses is asked again range by range, so that one unreadable range does
// not hide its neighbours. A range that cannot be read is simply not in
// fetched; errors are for the link. Ranges larger than one packet are cut.
Status ReadBatch(gdb::Client& client, std::span<const ByteRange> ranges, Fetched& fetched);

}  // namespace velto::top

#endif
