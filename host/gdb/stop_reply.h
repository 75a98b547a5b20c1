// SPDX-License-Identifier: Apache-2.0
// What a GDB server's replies carry beyond bytes: a stop reply parsed, and
// one register's contents (stop_reply.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/result.h"

namespace velto::gdb {

struct StopReply {
    enum class Kind { kSignal, kExited, kTerminated };
    Kind kind = Kind::kSignal;
    uint8_t code = 0;  // signal number, or exit status for kExited
    // The "key:value" pairs of a 'T' reply, in order ("thread", "swbreak",
    // register numbers in hex, ...).
    std::vector<std::pair<std::string, std::string>> pairs;
    std::optional<uint64_t> thread;  // from "thread:" when present

    const std::string* Find(std::string_view key) const;
};

// Parses "S05", "T05k:v;...", "W00", "X09" (with optional ";process:..").
Result<StopReply> ParseStopReply(std::string_view reply);

// One register's contents; empty when the stub reported it unavailable.
struct RegisterValue {
    uint32_t regnum = 0;
    std::vector<uint8_t> bytes;  // target byte order (little-endian on Arm)
    bool available() const { return !bytes.empty(); }
    // Little-endian value of the first up to 8 bytes.
    uint64_t AsU64() const;
};

}  // namespace velto::gdb
