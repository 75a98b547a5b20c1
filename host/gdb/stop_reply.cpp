// SPDX-License-Identifier: Apache-2.0
// Stop replies and register values (stop_reply.h).
#include "host/gdb/client.h"

#include <algorithm>

#include "host/gdb/client_detail.h"
#include "host/gdb/packets.h"

namespace velto::gdb {

using namespace client_detail;

// Turns the text of a stop reply into a StopReply and a register's raw bytes into a number.
// ParseStopReply checks the letter and two hex digits, then splits the rest of a 'T' reply into
// pairs, which Find searches in order, so the first of two equal keys wins. Find's pointer reaches
// into pairs and goes stale when that vector changes.
const std::string* StopReply::Find(std::string_view key) const {
    for (const auto& [k, v] : pairs) {
        if (k == key)
            return &v;
    }
    return nullptr;
}

Result<StopReply> ParseStopReply(std::string_view reply) {
    auto bad = [&] {
        return MakeError(Errc::kMalformed, "malformed stop reply '" + Brief(reply) + "'");
    };
    if (reply.size() < 3)
        return bad();
    auto code = ParseHexU32(reply.substr(1, 2));
    if (!code)
        return bad();
    StopReply stop;
    stop.code = static_cast<uint8_t>(*code);
    std::string_view rest = reply.substr(3);
    switch (reply[0]) {
        case 'S':
            if (!rest.empty())
                return bad();
            return stop;
        case 'W':
        case 'X':
            // Whatever follows the ';' is accepted but not kept.
            if (!rest.empty() && rest[0] != ';')
                return bad();
            stop.kind = reply[0] == 'W' ? StopReply::Kind::kExited : StopReply::Kind::kTerminated;
            return stop;
        case 'T':
            break;
        default:
            return bad();
    }
    while (!rest.empty()) {
        auto semi = rest.find(';');
        std::string_view item = rest.substr(0, semi);
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        if (item.empty())
            continue;
        auto colon = item.find(':');
        if (colon == std::string_view::npos)
            return bad();
        std::string key(item.substr(0, colon));
        std::string value(item.substr(colon + 1));
        if (key == "thread") {
            std::string_view id = value;
            if (!id.empty() && id[0] == 'p') {
                // A "p" id names process and thread: "p1f.2" yields thread 2, while "p1f" without
                // a dot yields 0x1f.
                auto dot = id.find('.');
                id = dot == std::string_view::npos ? id.substr(1) : id.substr(dot + 1);
            }
            stop.thread = ParseHexU64(id);
        }
        stop.pairs.emplace_back(std::move(key), std::move(value));
    }
    return stop;
}

uint64_t RegisterValue::AsU64() const {
    uint64_t v = 0;
    // Starts at the highest byte used, so the first byte ends up lowest: 78 56 34 12 gives
    // 0x12345678. No bytes give 0.
    for (std::size_t i = std::min<std::size_t>(bytes.size(), 8); i-- > 0;)
        v = v << 8 | bytes[i];
    return v;
}

}  // namespace velto::gdb
