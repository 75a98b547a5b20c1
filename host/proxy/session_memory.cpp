// SPDX-License-Identifier: Apache-2.0
// gdb's memory reads. Within one stop (while the client's generation
// stays), reads of memory are served from the cache and every error reply
// is kept, so that gdb's unwinder reading the same bad address again costs
// nothing; reads of anything that is not memory (device registers) go
// upstream every time.
#include <algorithm>

#include "host/gdb/codec.h"
#include "host/gdb/memory_map.h"
#include "host/proxy/features.h"
#include "host/proxy/session.h"
#include "host/text_escape.h"

namespace velto::proxy {

// The exception vectors at address 0, which gdb's unwinder reads at every
// stop on the ARM ports (a frame whose return address is 0 makes it look at
// the code there). Reading them has no effect on any Arm system, so where
// the program does not cover them they are memory like the program's own:
// kept for the stop and learned by the read plan.
namespace {
constexpr ByteRange kVectorWords{0, 64};
}  // namespace

void Session::LoadMemoryMap() {
    memory_ = options_.programRanges;
    if (!up_->features().xferMemoryMap) {
        const bool covered = std::any_of(memory_.begin(), memory_.end(), [](const ByteRange& r) {
            return r.address == 0 && r.size >= kVectorWords.size;
        });
        if (!covered && up_->fd() >= 0) {
            memory_.push_back(kVectorWords);
            memory_ = JoinRanges(std::move(memory_));
        }
        return;
    }
    auto xml = up_->ReadMemoryMap();
    if (!xml) {
        Log("cannot read the GDB server's memory map (" + xml.error().message +
            "); the program's segments stand for memory");
        return;
    }
    auto map = gdb::ParseMemoryMap(*xml);
    if (!map || map->empty()) {
        Log("the GDB server's memory map lists no memory; the program's segments stand for it");
        return;
    }
    memory_ = JoinRanges(std::move(*map));
}

const ByteRange* Session::ProgramRange(uint32_t address, uint32_t length) const {
    const uint64_t end = uint64_t{address} + length;
    for (const auto& r : memory_) {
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
    const auto asked = gdb::ParseAddressLength(std::string_view(p).substr(1));
    const ByteRange* range = asked && asked->second > 0 && asked->second <= up_->memoryChunk()
                                 ? ProgramRange(asked->first, asked->second)
                                 : nullptr;
    if (const std::string* failed = readErrors_.Find(p, up_->generation()))
        return SendToGdb(*failed);
    if (asked && readOnly_->Serves(asked->first, asked->second)) {
        std::vector<uint8_t> code(asked->second);
        if (auto n = readOnly_->Read(asked->first, code); n && *n == code.size())
            return SendToGdb(HexBytes(code));
    }
    if (!range)
        return ForwardRead(p);
    std::vector<uint8_t> bytes(asked->second);
    // gdb asks little at a time and at every stop: its misses are widened
    // to blocks, not to whole packets, to spare the link's bytes.
    PrefetchCallers(asked->first, asked->second);
    auto n =
        stops_->Recurring([&] { return cache_->ReadWithin(asked->first, bytes, *range, false); });
    if (!n && !up_->connected())
        return UpstreamFailed(n.error(), p);
    if (!n || *n < bytes.size())
        return ForwardRead(p);
    return SendToGdb(HexBytes(bytes));
}

bool Session::ForwardRead(const std::string& packet) {
    auto reply = up_->Transact(packet);
    if (!reply)
        return UpstreamFailed(reply.error(), packet);
    if (gdb::ErrorReplyCode(*reply))
        readErrors_.Keep(packet, *reply);
    return SendToGdb(*reply);
}

}  // namespace velto::proxy
