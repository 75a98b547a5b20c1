// SPDX-License-Identifier: Apache-2.0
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
    // The longest run of bytes one read holds from address on, at most max.
    std::span<const uint8_t> From(uint32_t address, uint32_t max) const;
    // Copies the bytes held from address on, across reads that adjoin,
    // into out; returns how many (up to the first byte not held).
    std::size_t Copy(uint32_t address, std::span<uint8_t> out) const;
    void Clear() { pieces_.clear(); }

  private:
    struct Piece {
        uint32_t address = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<Piece> pieces_;
};

// Target memory served from what was fetched, for code that reads through
// a MemorySource one small read after another (the stack marks): a read of
// bytes not fetched is noted as missing and answered as if it were fill,
// so that a run over it shows what it would read next; once fetched (or
// found unreadable) it is answered for real. Run, fetch what is missing,
// run again, until nothing is.
class FetchedMemory final : public MemorySource {
  public:
    FetchedMemory(const Fetched& fetched, uint8_t fill) : fetched_(fetched), fill_(fill) {}

    Result<std::size_t> Read(uint32_t address, std::span<uint8_t> out) override;
    // The reads missed since the last TakeMissing, those smaller than
    // `below` widened by as many bytes below them (a stack is read
    // downwards), and noted as asked for.
    std::vector<ByteRange> TakeMissing(uint32_t below);
    // How many reads missed so far (since the last TakeMissing).
    std::size_t misses() const { return missing_.size(); }

  private:
    const Fetched& fetched_;
    uint8_t fill_;
    std::vector<ByteRange> missing_;
    std::vector<ByteRange> asked_;
};

// Reads every range into fetched. Ranges closer than a few bytes are
// merged (up to the client's packet size); a merged packet the stub
// refuses is asked again range by range, so that one unreadable range does
// not hide its neighbours. A range that cannot be read is simply not in
// fetched; errors are for the link. Ranges larger than one packet are cut.
Status ReadBatch(gdb::Client& client, std::span<const ByteRange> ranges, Fetched& fetched);

}  // namespace velto::top

#endif
