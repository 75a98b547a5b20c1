// SPDX-License-Identifier: Apache-2.0
// Memory of the GDB client: single, pipelined and split reads, writes.
#include "host/gdb/client.h"

#include <algorithm>

#include "host/gdb/client_detail.h"
#include "host/gdb/packets.h"

namespace velto::gdb {

using namespace client_detail;

namespace {

// Address and length go out in hex without prefix or padding: 16 bytes at 0x20000000 become
// "m20000000,10".
std::string ReadRequest(uint32_t address, std::size_t length) {
    return "m" + HexU32(address) + "," + HexU32(static_cast<uint32_t>(length));
}

}  // namespace

Status Client::CheckReadLength(std::size_t length) const {
    if (length == 0 || length > memoryChunk_) {
        return MakeError(Errc::kInvalidArgument,
                         "an 'm' packet takes 1 to " + std::to_string(memoryChunk_) + " bytes");
    }
    return {};
}

// Serves reads answered in this process and reads over the wire alike. The packet is counted
// either way, the bytes only on success.
Result<std::vector<uint8_t>> Client::TakeRead(uint32_t address, std::size_t length,
                                              InPlaceRead read) {
    ++stats_.memoryPackets;
    if (read.errorCode != 0) {
        return MakeError(Errc::kTargetError,
                         "cannot read " + std::to_string(length) + " bytes at " + Hex32(address) +
                             ErrText(read.errorCode),
                         read.errorCode);
    }
    stats_.memoryBytes += read.bytes.size();
    return std::move(read.bytes);
}

// An error reply is looked for before the hex is parsed. Fewer bytes than asked for are accepted,
// more are not: for a length of 4, "0102" gives two bytes and "0102030405" is malformed.
Result<std::vector<uint8_t>> Client::ParseMemoryReply(uint32_t address, std::size_t length,
                                                      std::string_view reply) {
    if (auto code = ErrorReplyCode(reply))
        return TakeRead(address, length, {{}, *code});
    auto bytes = FromHex(reply);
    if (reply.empty() || !bytes || bytes->size() > length) {
        // These paths do not reach TakeRead, so the packet is counted here.
        ++stats_.memoryPackets;
        if (reply.empty())
            return MakeError(Errc::kUnsupported, "the GDB server cannot read memory");
        return MakeError(Errc::kMalformed, "malformed memory reply '" + Brief(reply) + "'");
    }
    return TakeRead(address, length, {std::move(*bytes), 0});
}

// Success may bring fewer bytes than length; Read depends on that to find where readable memory
// ends.
Result<std::vector<uint8_t>> Client::ReadPacket(uint32_t address, std::size_t length) {
    if (auto st = CheckReadLength(length); !st)
        return st.error();
    if (auto st = ReadyForMemory(); !st)
        return st.error();
    if (auto read = link_->ReadInPlace(address, length))
        return TakeRead(address, length, std::move(*read));
    auto reply = Transact(ReadRequest(address, length));
    if (!reply)
        return reply.error();
    return ParseMemoryReply(address, length, *reply);
}

// The outer result fails when the batch as a whole fails; each inner result is the outcome of one
// request, in the order given. Replies to alongside are handed over unparsed, or dropped when
// alongsideReplies is null.
Result<std::vector<Result<std::vector<uint8_t>>>> Client::ReadPackets(
    std::span<const ByteRange> requests, std::span<const std::string> alongside,
    std::vector<std::string>* alongsideReplies) {
    std::vector<Result<std::vector<uint8_t>>> out;
    if (requests.empty() && alongside.empty())
        return out;
    // All sizes are checked first, so one bad request stops the batch before a packet is sent.
    for (const auto& r : requests) {
        if (auto st = CheckReadLength(r.size); !st)
            return st.error();
    }
    if (auto st = ReadyForMemory(); !st)
        return st.error();
    // The first request doubles as the test for in-process reads; its answer is kept for out, so
    // it is not read twice.
    auto first =
        requests.empty() ? std::nullopt : link_->ReadInPlace(requests[0].address, requests[0].size);
    if (first || requests.empty()) {
        // Answered in this process (nothing to pipeline), or nothing but
        // the other requests.
        for (const std::string& a : alongside) {
            auto reply = TransactNoStop(a);
            if (!reply)
                return reply.error();
            if (alongsideReplies)
                alongsideReplies->push_back(std::move(*reply));
        }
        if (first) {
            out.push_back(TakeRead(requests[0].address, requests[0].size, std::move(*first)));
            for (const auto& r : requests.subspan(1))
                out.push_back(TakeRead(r.address, r.size, *link_->ReadInPlace(r.address, r.size)));
            ++stats_.roundTrips;
        }
        return out;
    }
    // The alongside packets go first, so packet k belongs to them while k is below their count,
    // and to requests[k - alongside.size()] after that. With two of them, k = 3 answers
    // requests[1].
    std::vector<std::string> packets(alongside.begin(), alongside.end());
    packets.reserve(alongside.size() + requests.size());
    for (const std::string& a : alongside)
        NoteOutgoing(a);
    for (const auto& r : requests)
        packets.push_back(ReadRequest(r.address, r.size));
    if (!link_->valid())
        return MakeError(Errc::kClosed, "the connection to the GDB server is closed");
    DropUnprompted();
    if (auto st = link_->SendPipelined(packets, Within(options_.replyTimeout)); !st)
        return st.error();
    // One bound covers all replies of the batch and is taken once, after sending. Within it,
    // WhileHeard starts the reply time-out afresh for each wait.
    auto deadline = Bound();
    const auto timedOut = [&] { return TimedOut("no answer to pipelined memory reads", deadline); };
    for (std::size_t k = 0; k < packets.size(); ++k) {
        // Its acknowledgement (or a reply that implies one), then its reply.
        // A '-' fails the batch: a resend would come out of order.
        if (auto acked =
                WhileHeard(deadline, [&](Deadline d) { return link_->AwaitAck(d, false); });
            !acked) {
            if (acked.error().code == Errc::kTimeout)
                return timedOut();
            return Broken(
                MakeError(acked.error().code, "the GDB server: " + acked.error().message));
        }
        auto reply = WhileHeard(deadline, [&](Deadline d) { return AwaitReply(d, true); });
        if (!reply) {
            if (reply.error().code == Errc::kTimeout)
                return timedOut();
            return reply.error();
        }
        if (k < alongside.size()) {
            if (alongsideReplies)
                alongsideReplies->push_back(std::move(*reply));
            continue;
        }
        const ByteRange& r = requests[k - alongside.size()];
        // A read that the target refuses becomes an element of out and the loop goes on, because
        // the replies still to come must be taken off the link.
        out.push_back(ParseMemoryReply(r.address, r.size, *reply));
    }
    ++stats_.roundTrips;
    return out;
}

// Returns how many bytes from address on could be read: fewer than out holds if an unreadable one
// comes first, 0 if that is the very first. Errors other than the target's are returned as such,
// even after some chunks were copied.
Result<std::size_t> Client::Read(uint32_t address, std::span<uint8_t> out) {
    // Computed in 64 bits, since 2^32 does not fit in 32. At 0xfffffff0 the room is 16, so a
    // 64-byte buffer gets at most 16 bytes and the address does not wrap.
    uint64_t room = (uint64_t{1} << 32) - address;
    std::size_t total = static_cast<std::size_t>(std::min<uint64_t>(out.size(), room));
    std::size_t done = 0;
    while (done < total) {
        uint32_t at = address + static_cast<uint32_t>(done);
        std::size_t n = std::min(total - done, memoryChunk_);
        auto bytes = ReadPacket(at, n);
        if (bytes) {
            std::copy(bytes->begin(), bytes->end(), out.begin() + done);
            done += bytes->size();
            if (bytes->size() < n)
                return done;  // the stub read only part of it
            continue;
        }
        if (bytes.error().code != Errc::kTargetError)
            return bytes.error();
        // Some byte of [at, at + n) cannot be read: narrow down to the first.
        std::size_t lo = 0;
        std::size_t hi = n;
        // Bytes before lo are read and copied; an unreadable one lies in [lo, hi). With n = 8 and
        // byte 5 unreadable, [0, 4) succeeds, [4, 6) fails, [4, 5) succeeds, and the search ends
        // with lo = 5.
        while (hi - lo > 1) {
            std::size_t mid = lo + (hi - lo) / 2;
            auto part = ReadPacket(at + static_cast<uint32_t>(lo), mid - lo);
            if (part) {
                std::copy(part->begin(), part->end(), out.begin() + done + lo);
                if (part->size() < mid - lo)
                    return done + lo + part->size();
                lo = mid;
            } else if (part.error().code == Errc::kTargetError) {
                hi = mid;
            } else {
                return part.error();
            }
        }
        return done + lo;
    }
    return done;
}

// Sends the data in address order, one 'M' packet at a time, so a failure part-way leaves the
// earlier chunks written. Unlike Read, it refuses a range past the end instead of shortening it.
Status Client::Write(uint32_t address, std::span<const uint8_t> data) {
    if (uint64_t{address} + data.size() > (uint64_t{1} << 32)) {
        return MakeError(Errc::kInvalidArgument, "write past the end of the address space");
    }
    // A server in non-stop mode writes while the target runs, as it reads.
    if (auto st = ReadyForMemory(); !st)
        return st;
    std::size_t chunk = memoryChunk_;
    // Each byte takes two hex digits, and 'M', address, comma, length and colon take at most 19
    // characters of the 32 set aside. A packetSize of 1024 allows 496 bytes.
    if (features_.packetSize)
        chunk = std::min(chunk, (features_.packetSize - 32) / 2);
    // With a chunk of 0 the loop below would never advance.
    chunk = std::max<std::size_t>(chunk, 1);
    for (std::size_t done = 0; done < data.size();) {
        std::size_t n = std::min(chunk, data.size() - done);
        uint32_t at = address + static_cast<uint32_t>(done);
        std::string packet = "M";
        packet += HexU32(at);
        packet += ',';
        packet += HexU32(static_cast<uint32_t>(n));
        packet += ':';
        packet += HexBytes(data.subspan(done, n));
        auto reply = Transact(packet);
        if (!reply)
            return reply.error();
        if (auto code = ErrorReplyCode(*reply)) {
            return MakeError(
                Errc::kTargetError,
                "cannot write " + std::to_string(n) + " bytes at " + Hex32(at) + ErrText(*code),
                *code);
        }
        if (*reply != "OK") {
            return MakeError(Errc::kMalformed, "unexpected reply '" + Brief(*reply) + "' to M");
        }
        done += n;
    }
    return {};
}

}  // namespace velto::gdb
