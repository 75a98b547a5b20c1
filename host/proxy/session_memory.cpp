// gdb's memory reads.
#include "host/gdb/codec.h"
#include "host/proxy/session.h"

namespace velto::proxy {

const ByteRange* Session::ProgramRange(uint32_t address, uint32_t length) const {
    const uint64_t end = uint64_t{address} + length;
    for (const auto& r : options_.programRanges) {
        if (address >= r.address && end <= uint64_t{r.address} + r.size)
            return &r;
    }
    return nullptr;
}

// gdb's "m ADDR,LENGTH". Inside the program's memory it comes from the
// cache, whose misses are fetched widened (but not past the program's
// range) and pipelined, and which the kernel awareness has mostly filled
// already. Anything the cache cannot deliver whole, an unreadable byte
// included, goes upstream as it is, so gdb sees the server's own answer.
bool Session::ReadMemory(const std::string& p) {
    std::string_view args = std::string_view(p).substr(1);
    auto comma = args.find(',');
    std::optional<uint32_t> address, length;
    if (comma != std::string_view::npos) {
        address = gdb::ParseHexU32(args.substr(0, comma));
        length = gdb::ParseHexU32(args.substr(comma + 1));
    }
    const ByteRange* range = address && length && *length > 0 && *length <= up_->memoryChunk()
                                 ? ProgramRange(*address, *length)
                                 : nullptr;
    if (!range)
        return Forward(p);
    std::vector<uint8_t> bytes(*length);
    auto n = cache_->ReadWithin(*address, bytes, *range);
    if (!n && !up_->connected())
        return UpstreamFailed(n.error(), p);
    if (!n || *n < bytes.size())
        return Forward(p);
    return SendToGdb(gdb::ToHex(bytes));
}

}  // namespace velto::proxy
