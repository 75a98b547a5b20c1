// SPDX-License-Identifier: Apache-2.0
// What the GDB client speaks to: a GDB server, request by request. Either
// over a byte stream (Transport: QEMU, OpenOCD, a probe's server), or
// answered in this process (a crash dump's replies, dump/dump_stub.h), so
// that the client, and the proxy above it, have one kind of upstream.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"

namespace velto::gdb {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Millis = std::chrono::milliseconds;

inline Deadline After(Millis timeout) {
    return Clock::now() + timeout;
}

// One memory read answered in this process: the bytes (fewer than asked
// where the memory ends), or the code of the error reply an 'm' request
// would have had.
struct InPlaceRead {
    std::vector<uint8_t> bytes;
    int errorCode = 0;
};

class ServerLink {
  public:
    virtual ~ServerLink() = default;

    // Sends one request (kept for a resend on '-' where there is a wire).
    virtual Status Send(std::string_view payload, Deadline deadline) = 0;
    // Sends requests back to back, answered in order.
    virtual Status SendPipelined(std::span<const std::string> payloads, Deadline deadline) = 0;
    // Acknowledges whatever the server may have sent before the client came.
    virtual Status SendAck(Deadline deadline) = 0;
    // Asks a running target to stop.
    virtual Status SendInterrupt(Deadline deadline) = 0;
    // Waits for the acknowledgement of the last request, resending it on
    // '-' (resendOnNak false: a '-' fails at once, for pipelined requests).
    virtual Status AwaitAck(Deadline deadline, bool resendOnNak) = 0;
    // The next reply, acknowledged; kTimeout when none came by the deadline.
    virtual Result<std::string> Receive(Deadline deadline) = 0;

    // A memory read answered without a request (nor hex digits either way)
    // by a server in this process; nullopt from a link whose reads go as
    // 'm' requests. A link answers every read in place or none.
    virtual std::optional<InPlaceRead> ReadInPlace(uint32_t /*address*/, std::size_t /*length*/) {
        return std::nullopt;
    }

    // From now on neither side sends or expects acknowledgements (after
    // QStartNoAckMode was answered OK); a link without a wire has none.
    virtual void SetNoAck(bool /*on*/) {}

    // A reply waits already (poll() on fd() does not see it).
    virtual bool HasBuffered() const = 0;
    // What to poll() for replies; -1 when there is no descriptor (replies
    // in process wait as HasBuffered tells).
    virtual int fd() const = 0;
    virtual bool valid() const = 0;
    virtual void Close() = 0;

    // The packet whose bytes are coming in from the server, while one is
    // (notifications, the noise between packets and a packet past the size
    // limit are none; never, in process): its number on this link and when
    // its last byte came. A slow reply is told by it.
    struct Arriving {
        uint64_t packet = 0;
        Clock::time_point lastByte{};
    };
    virtual std::optional<Arriving> PacketArriving() const = 0;
    // On the wire (0 in process).
    virtual uint64_t bytesSent() const = 0;
    virtual uint64_t bytesReceived() const = 0;
    virtual uint64_t framesSent() const = 0;
};

}  // namespace velto::gdb
