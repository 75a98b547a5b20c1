// SPDX-License-Identifier: Apache-2.0
// Registers of the GDB client.
#include "host/gdb/client.h"

#include <algorithm>

#include "host/gdb/client_detail.h"
#include "host/gdb/packets.h"

namespace velto::gdb {

using namespace client_detail;

// Text made only of 'x' gives a value with no bytes, which stands for an unavailable register and
// is not an error. Empty text passes the same test, so ReadRegister rules it out first.
Result<RegisterValue> Client::DecodeRegister(uint32_t regnum, std::string_view hex) {
    RegisterValue v;
    v.regnum = regnum;
    if (std::all_of(hex.begin(), hex.end(), [](char c) { return c == 'x' || c == 'X'; })) {
        return v;  // unavailable
    }
    auto bytes = FromHex(hex);
    if (!bytes) {
        return MakeError(Errc::kMalformed, "malformed register value '" + Brief(hex) + "'");
    }
    v.bytes = std::move(*bytes);
    return v;
}

// Text that cannot be a register dump is ignored, and what was kept before stays. The generation
// stored with the text makes it usable only while generation_ is unchanged.
void Client::KeepRegisters(std::string hex) {
    if (hex.empty() || hex.size() % 2 != 0 || ErrorReplyCode(hex))
        return;
    registers_.emplace(generation_, std::move(hex));
}

// Finds the register by skipping the widths of those before it, so the description must list them
// in 'g' order. The view points into registers_ and must not be used after that is replaced.
std::optional<std::string_view> Client::KeptRegister(uint32_t regnum) const {
    if (!registers_ || registers_->first != generation_)
        return std::nullopt;
    std::string_view rest = registers_->second;
    for (const auto& reg : description_.registers) {
        // Bits are rounded up to whole bytes, two digits each: 32 bits take 8 digits, 1 bit takes
        // 2.
        const std::size_t digits = (reg.bitsize + 7) / 8 * 2;
        if (rest.size() < digits)
            return std::nullopt;  // the rest is not part of 'g'
        if (reg.regnum == regnum)
            return rest.substr(0, digits);
        rest.remove_prefix(digits);
    }
    return std::nullopt;
}

Result<std::string> Client::ReadAllRegistersHex() {
    if (registers_ && registers_->first == generation_)
        return registers_->second;  // kept from this stop
    if (auto st = EnsureHalted(); !st)
        return st.error();
    auto reply = Transact("g");
    if (!reply)
        return reply.error();
    if (auto code = ErrorReplyCode(*reply)) {
        return MakeError(Errc::kTargetError, "cannot read the registers" + ErrText(*code), *code);
    }
    if (reply->empty() || reply->size() % 2 != 0) {
        return MakeError(Errc::kMalformed, "malformed register reply '" + Brief(*reply) + "'");
    }
    return reply;
}

// The list may be shorter than the description: it ends at the first register the reply does not
// cover. One malformed value fails the whole read.
Result<std::vector<RegisterValue>> Client::ReadAllRegisters() {
    if (description_.registers.empty()) {
        return MakeError(Errc::kUnsupported, "the GDB server gave no target description");
    }
    auto hex = ReadAllRegistersHex();
    if (!hex)
        return hex.error();
    std::vector<RegisterValue> values;
    std::string_view rest = *hex;
    for (const auto& reg : description_.registers) {
        std::size_t digits = (reg.bitsize + 7) / 8 * 2;
        if (rest.size() < digits)
            break;  // the rest is not part of 'g'
        auto v = DecodeRegister(reg.regnum, rest.substr(0, digits));
        if (!v)
            return v.error();
        values.push_back(std::move(*v));
        rest.remove_prefix(digits);
    }
    return values;
}

// A kept value of the current generation is used without asking the server or checking that the
// target is halted.
Result<RegisterValue> Client::ReadRegister(uint32_t regnum) {
    if (auto kept = KeptRegister(regnum))
        return DecodeRegister(regnum, *kept);
    if (auto st = EnsureHalted(); !st)
        return st.error();
    // The number goes out in hex: register 25 is asked for as "p19".
    auto reply = Transact("p" + HexU32(regnum));
    if (!reply)
        return reply.error();
    if (auto code = ErrorReplyCode(*reply)) {
        return MakeError(Errc::kTargetError,
                         "cannot read register " + std::to_string(regnum) + ErrText(*code), *code);
    }
    // DecodeRegister would take an empty reply for an unavailable register, so it is caught here.
    if (reply->empty()) {
        return MakeError(Errc::kUnsupported, "the GDB server cannot read single registers");
    }
    // An odd run such as "xxx" would pass DecodeRegister as unavailable.
    if (reply->size() % 2 != 0) {
        return MakeError(Errc::kMalformed, "malformed register value '" + Brief(*reply) + "'");
    }
    return DecodeRegister(regnum, *reply);
}

Result<RegisterValue> Client::ReadRegister(std::string_view name) {
    const RegisterInfo* reg = description_.Find(name);
    if (!reg) {
        return MakeError(Errc::kInvalidArgument,
                         "the target has no register '" + std::string(name) + "'");
    }
    return ReadRegister(reg->regnum);
}

}  // namespace velto::gdb
