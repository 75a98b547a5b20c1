// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the files of the GDB client (not part of its interface).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/gdb/client.h"
#include "host/gdb/codec.h"

namespace velto::gdb::client_detail {

inline constexpr std::size_t kMaxXferBytes = 4u << 20;
// Console output kept while waiting for a reply: the newest bytes.
inline constexpr std::size_t kMaxConsoleBytes = 64u << 10;
// Replies that came unasked, kept for the caller to log: the first ones.
inline constexpr std::size_t kMaxUnprompted = 16;
// How often a wait asks whether its caller has given it up.
inline constexpr Millis kAbandonPoll{50};

inline std::string Brief(std::string_view payload) {
    constexpr std::size_t kMax = 40;
    if (payload.size() <= kMax)
        return std::string(payload);
    return std::string(payload.substr(0, kMax)) + "...";
}

// " (E14)" for an error reply's code.
inline std::string ErrText(int code) {
    return std::string(" (E") + kHexDigits[(code >> 4) & 15] + kHexDigits[code & 15] + ")";
}

inline std::string Hex32(uint64_t v) {
    return "0x" + HexU32(static_cast<uint32_t>(v));
}

inline bool IsStopReply(std::string_view p) {
    return !p.empty() && (p[0] == 'S' || p[0] == 'T' || p[0] == 'W' || p[0] == 'X') &&
           ParseStopReply(p).ok();
}

}  // namespace velto::gdb::client_detail

namespace velto::gdb {

template <class Wait>
auto Client::WhileHeard(Deadline bound, Wait wait) -> decltype(wait(bound)) {
    // The wait ends after the reply time-out, unless one packet is still
    // coming in then and its bytes keep coming (a slow reply): that packet
    // is waited for while it is not silent for the reply time-out, until
    // bound. Whatever else the server sends (console output, broken packets,
    // notifications, noise) does not keep the wait going.
    Deadline quiet = std::min(bound, Clock::now() + options_.replyTimeout);
    std::optional<uint64_t> slow;
    for (;;) {
        const Deadline piece =
            options_.abandon ? std::min(quiet, Clock::now() + client_detail::kAbandonPoll) : quiet;
        auto result = wait(piece);
        if (result || result.error().code != Errc::kTimeout)
            return result;
        if (options_.abandon) {
            if (auto why = options_.abandon())
                return Broken(MakeError(Errc::kClosed, std::move(*why)));
        }
        const auto now = Clock::now();
        if (now < quiet)
            continue;
        if (now >= bound)
            return result;
        const auto arriving = link_->PacketArriving();
        if (!arriving || (slow && arriving->packet != *slow) ||
            arriving->lastByte + options_.replyTimeout <= now) {
            return result;
        }
        slow = arriving->packet;
        quiet = std::min(bound, arriving->lastByte + options_.replyTimeout);
    }
}

}  // namespace velto::gdb
