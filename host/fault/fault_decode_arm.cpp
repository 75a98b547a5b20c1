// SPDX-License-Identifier: Apache-2.0
// The ARM ports' faults: the vector taken, and DFSR and IFSR in the short
// descriptor format of ARMv7 (FS in bits 10 and 3-0) or ARMv5's (bits 3-0,
// with the domain in bits 7-4).
#include <fmt/format.h>

#include <array>
#include <string_view>

#include "host/fault/fault_decode_detail.h"

namespace velto::fault {
namespace {

// Turns the vector and status registers of an ARM port's dump into words. DecodeArm picks the
// class from the vector and, for an abort, passes the status register to AddStatus, which looks
// its code up in the ARMv5 or ARMv7 table and appends the words to the reasons. AddStatus returns
// whether the address register counts, and DecodeArm reports an address just when it does. Mode
// reads the interrupted mode from SPSR. Values the context lacks are noted in unknown and do not
// stop the decoding.
struct Status {
    uint32_t fs;
    std::string_view words;
    bool addressValid;  // the fault address register holds the address
};

// AddStatus searches by fs and does not index, so the order is free, but a code entered twice
// would add two reasons. False keeps the address register out of the report, as for the
// asynchronous abort.
constexpr std::array<Status, 20> kArmV7 = {{
    {0b00001, "alignment fault", true},
    {0b00100, "fault on instruction cache maintenance", true},
    {0b01100, "synchronous external abort on a translation table walk (first level)", true},
    {0b01110, "synchronous external abort on a translation table walk (second level)", true},
    {0b11100, "parity error on a translation table walk (first level)", true},
    {0b11110, "parity error on a translation table walk (second level)", true},
    {0b00101, "translation fault (section)", true},
    {0b00111, "translation fault (page)", true},
    {0b00011, "access flag fault (section)", true},
    {0b00110, "access flag fault (page)", true},
    {0b01001, "domain fault (section)", true},
    {0b01011, "domain fault (page)", true},
    {0b01101, "permission fault (section)", true},
    {0b01111, "permission fault (page)", true},
    {0b00010, "debug event", false},
    {0b01000, "synchronous external abort", true},
    {0b10100, "lockdown abort (implementation defined)", false},
    {0b11010, "coprocessor abort (implementation defined)", false},
    {0b11001, "parity error on a memory access", true},
    {0b10110, "asynchronous external abort: the PC is past the faulting access", false},
}};

// All sixteen values of the four-bit code are here, so an ARMv5 status is not reported as
// reserved.
constexpr std::array<Status, 16> kArmV5 = {{
    {0b0000, "vector exception", false},
    {0b0001, "alignment fault", true},
    {0b0010, "debug event", false},  // ARMv5TE on: BKPT (earlier: terminal exception)
    {0b0011, "alignment fault", true},
    {0b0100, "external abort on a line fetch (section)", true},
    {0b0101, "translation fault (section)", true},
    {0b0110, "external abort on a line fetch (page)", true},
    {0b0111, "translation fault (page)", true},
    {0b1000, "external abort on a non-line-fetch access (section)", true},
    {0b1001, "domain fault (section)", true},
    {0b1010, "external abort on a non-line-fetch access (page)", true},
    {0b1011, "domain fault (page)", true},
    {0b1100, "external abort on a translation table walk (first level)", true},
    {0b1101, "permission fault (section)", true},
    {0b1110, "external abort on a translation table walk (second level)", true},
    {0b1111, "permission fault (page)", true},
}};

// The words of one status register's value; whether its address register
// holds the address.
bool AddStatus(uint32_t value, bool v5, bool data, std::vector<std::string>& reasons) {
    // ARMv7 splits the code: bit 10 is shifted down to bit 4 and joined with bits 3-0. A DFSR of
    // 0x406 gives 0x6 | 0x10 = 0x16, the asynchronous external abort; read as ARMv5 it would be
    // code 6.
    const uint32_t fs = v5 ? (value & 0xF) : ((value & 0xF) | ((value >> 6) & 0x10));
    bool valid = false;
    bool known = false;
    if (v5) {
        for (const Status& s : kArmV5) {
            if (s.fs == fs) {
                reasons.emplace_back(s.words);
                valid = s.addressValid;
                known = true;
            }
        }
    } else {
        for (const Status& s : kArmV7) {
            if (s.fs == fs) {
                reasons.emplace_back(s.words);
                valid = s.addressValid;
                known = true;
            }
        }
        if (fs == 0b11000) {
            reasons.emplace_back("asynchronous parity error on a memory access");
            known = true;
        }
    }
    // An unlisted code still leaves a reason with its number, and valid stays false.
    if (!known) {
        reasons.push_back(fmt::format("fault status 0x{:02X} (reserved)", fs));
    }
    // Bits 11 and 12 are read just from an ARMv7 data abort's status, so a prefetch abort or an
    // ARMv5 dump gets no word on read or write.
    if (data && !v5) {
        reasons.emplace_back((value & (1u << 11)) != 0 ? "on a write" : "on a read");
        if ((value & (1u << 12)) != 0) {
            reasons.emplace_back("external abort type bit set (implementation defined)");
        }
    }
    // An ARMv7 DFSR of 0x29 has code 9 and (0x29 >> 4) & 0xF = 2, so the reasons are the section's
    // domain fault, "on a read" and "domain 2".
    if ((fs == 0b01001 || fs == 0b01011) && data) {  // domain faults (both formats)
        reasons.push_back(fmt::format("domain {}", (value >> 4) & 0xF));
    }
    return valid;
}

// The low five bits are the mode and bit 5 is the Thumb state: 0x60000030 gives 0x10 with bit 5
// set, thus "user mode, Thumb state". An unlisted mode is shown by number.
std::string Mode(uint32_t psr) {
    std::string mode;
    switch (psr & 0x1F) {
        case 0x10:
            mode = "user mode";
            break;
        case 0x11:
            mode = "FIQ mode";
            break;
        case 0x12:
            mode = "IRQ mode";
            break;
        case 0x13:
            mode = "supervisor mode";
            break;
        case 0x16:
            mode = "monitor mode";
            break;
        case 0x17:
            mode = "abort mode";
            break;
        case 0x1A:
            mode = "hypervisor mode";
            break;
        case 0x1B:
            mode = "undefined mode";
            break;
        case 0x1F:
            mode = "system mode";
            break;
        default:
            mode = fmt::format("mode 0x{:02X}", psr & 0x1F);
            break;
    }
    return mode + ((psr & (1u << 5)) != 0 ? ", Thumb state" : ", ARM state");
}

}  // namespace

void DecodeArm(const FaultContext& c, DecodedFault& out) {
    const auto arch = c.Architecture();
    // An unnamed architecture compares unequal here, so the ARMv7 format is the default.
    const bool v5 = arch == Arch::kV5;
    const auto vector = c.Get(Field::kException);
    // Without a vector there is no fault to name: present stays false, and Decode then looks for
    // an assertion or reports no fault.
    if (!vector || *vector == 0) {
        return;
    }
    out.present = true;
    const auto addressOf = [&](Field field, const char* name) {
        if (const auto value = c.Get(field)) {
            out.address = *value;
            out.addressRegister = name;
        } else {
            out.unknown.push_back(fmt::format("{}: the fault address was not read", name));
        }
    };
    switch (*vector) {
        case 1:
            out.kind = "UndefinedInstruction";
            break;
        case 3:
            out.kind = "PrefetchAbort";
            if (const auto ifsr = c.Get(Field::kIfsr)) {
                // AddStatus has to run in both formats for the reasons it appends, so it stands
                // first in the condition; the !v5 test then keeps IFAR out.
                if (AddStatus(*ifsr, v5, false, out.reasons) && !v5) {
                    addressOf(Field::kIfar, "IFAR");
                }
            } else {
                out.unknown.push_back("IFSR: the cause of the prefetch abort");
            }
            if (v5) {
                out.unknown.push_back(
                    "IFAR: ARMv5 has none; the faulting instruction's address is the PC");
            }
            break;
        case 4:
            out.kind = "DataAbort";
            if (const auto dfsr = c.Get(Field::kDfsr)) {
                if (AddStatus(*dfsr, v5, true, out.reasons)) {
                    addressOf(Field::kDfar, v5 ? "FAR" : "DFAR");
                }
            } else {
                out.unknown.push_back("DFSR: the cause of the data abort");
            }
            break;
        default:
            // Another vector still counts as a fault, named by its number, without reasons or an
            // address.
            out.kind = fmt::format("Vector{}", *vector);
            break;
    }
    if (const auto spsr = c.Get(Field::kSpsr)) {
        out.mode = Mode(*spsr);
    } else {
        out.unknown.push_back("SPSR: the mode the fault came from");
    }
}

}  // namespace velto::fault
