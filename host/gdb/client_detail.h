// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the files of the GDB client (not part of its interface).
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "host/gdb/client.h"
#include "host/gdb/codec.h"

namespace velto::gdb::client_detail {

inline constexpr std::size_t kMaxXferBytes = 4u << 20;
// Console output kept while waiting for a reply: the newest bytes.
inline constexpr std::size_t kMaxConsoleBytes = 64u << 10;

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
    const auto start = Clock::now();
    for (;;) {
        const auto heard = link_->heardAt();
        const Deadline quiet = std::max(start, heard) + options_.replyTimeout;
        auto result = wait(std::min(bound, quiet));
        // Packet bytes came in this wait (a slow reply, console output):
        // the server is not silent, and the wait goes on until bound.
        if (result || result.error().code != Errc::kTimeout || Clock::now() >= bound ||
            link_->heardAt() == heard) {
            return result;
        }
    }
}

}  // namespace velto::gdb
