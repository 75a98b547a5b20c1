// SPDX-License-Identifier: Apache-2.0
// The M-profile's faults: the exception number, CFSR, HFSR, SFSR and their
// address registers.
#include <fmt/format.h>

#include <array>
#include <string_view>

#include "host/fault/fault_decode_detail.h"

namespace velto::fault {
namespace {

// Names an M-profile fault from its exception number and status registers. DecodeMProfile settles
// first whether there is a fault and of what class, then the escalation, the reasons, the address
// and last the mode; later steps read kind and escalatedFrom, so the order matters. The tables
// pair a mask with words, and AddBits turns the set bits into reasons. CfsrClass infers the class
// from the status when the exception number is missing, and also finds what a forced HardFault
// came from.
struct Bit {
    uint32_t mask;
    std::string_view words;
};

// CFSR: MemManage (bits 0-7), BusFault (8-15) and UsageFault (16-31) status.
// The valid bits of MMFAR and BFAR are no reasons of their own; STKOF's
// words depend on the stack and are added by the caller.
constexpr uint32_t kMmarValid = 1u << 7;
constexpr uint32_t kBfarValid = 1u << 15;
constexpr uint32_t kStkof = 1u << 20;
constexpr std::array<Bit, 17> kCfsrBits = {{
    {1u << 0, "instruction access violation (MPU or execute-never region)"},
    {1u << 1, "data access violation (MPU)"},
    {1u << 3, "MemManage fault on unstacking for an exception return"},
    {1u << 4, "MemManage fault on stacking for exception entry"},
    {1u << 5, "MemManage fault during lazy floating-point state preservation"},
    {1u << 8, "instruction bus error"},
    {1u << 9, "precise data bus error"},
    {1u << 10, "imprecise bus error: the PC is past the faulting store"},
    {1u << 11, "bus fault on unstacking for an exception return"},
    {1u << 12, "bus fault on stacking for exception entry"},
    {1u << 13, "bus fault during lazy floating-point state preservation"},
    {1u << 16, "undefined instruction"},
    {1u << 17, "invalid state: Thumb bit clear"},
    {1u << 18, "invalid PC load: bad EXC_RETURN on exception return"},
    {1u << 19, "no coprocessor: the FPU is disabled or absent"},
    {1u << 24, "unaligned access"},
    {1u << 25, "divide by zero"},
}};

constexpr uint32_t kForced = 1u << 30;
constexpr std::array<Bit, 3> kHfsrBits = {{
    {1u << 1, "bus fault on a vector table read"},
    {1u << 30, "forced: a configurable fault escalated"},
    {1u << 31, "debug event"},
}};

constexpr uint32_t kSfarValid = 1u << 6;
constexpr std::array<Bit, 7> kSfsrBits = {{
    {1u << 0, "invalid secure entry point"},
    {1u << 1, "invalid integrity signature on exception return"},
    {1u << 2, "invalid exception return"},
    {1u << 3, "attribution unit violation: non-secure access to secure memory"},
    {1u << 4, "invalid transition from secure to non-secure state"},
    {1u << 5, "secure fault during lazy floating-point state preservation"},
    {1u << 7, "lazy state error"},
}};

// Appends in table order, so the lowest bit's words come first. Bits without an entry, such as the
// address-valid ones, add nothing.
template <size_t N>
void AddBits(uint32_t value, const std::array<Bit, N>& bits, std::vector<std::string>& out) {
    for (const Bit& bit : bits) {
        if ((value & bit.mask) != 0) {
            out.emplace_back(bit.words);
        }
    }
}

// The configurable fault whose status bits are set (for a forced HardFault).
std::optional<std::string> CfsrClass(uint32_t cfsr, std::optional<uint32_t> sfsr) {
    // The first class with a bit set wins, so several at once give one name: CFSR 0x02000082 holds
    // a divide by zero and a data access violation, and yields UsageFault. SFSR is asked last.
    if ((cfsr & 0xFFFF0000u) != 0) {
        return "UsageFault";
    }
    if ((cfsr & 0x0000FF00u) != 0) {
        return "BusFault";
    }
    if ((cfsr & 0x000000FFu) != 0) {
        return "MemManage";
    }
    if (sfsr && *sfsr != 0) {
        return "SecureFault";
    }
    return std::nullopt;
}

bool IsFaultException(uint32_t number) {
    // The range runs from NMI (2) to SecureFault (7), so SVCall at 11 or an interrupt is no fault.
    return number >= 2 && number <= 7;
}

std::string Mode(const FaultContext& c, bool security) {
    const auto excReturn = c.Get(Field::kExcReturn);
    // A top byte under 0xF0 means the value is no EXC_RETURN but, say, a code address. The empty
    // result makes DecodeMProfile note the gap.
    if (!excReturn || (*excReturn >> 24) < 0xF0) {
        return {};
    }
    // 0xFFFFFFFD has bits 3 and 2 set: thread mode, process stack. 0xFFFFFFF1 has neither: handler
    // mode, main stack.
    std::string mode = (*excReturn & 8) != 0 ? "thread mode" : "handler mode";
    mode += (*excReturn & 4) != 0 ? ", process stack (PSP)" : ", main stack (MSP)";
    if (security) {
        // Where the context has flags, they decide the security state even with the bit clear; bit
        // 6 of EXC_RETURN serves just when they are absent.
        const auto flags = c.Get(Field::kFlags).value_or(0);
        const bool secure =
            c.Has(Field::kFlags) ? (flags & kFlagFromSecure) != 0 : (*excReturn & (1u << 6)) != 0;
        mode += secure ? ", secure" : ", non-secure";
    }
    return mode;
}

}  // namespace

std::string ExceptionName(uint32_t number) {
    static constexpr std::array<std::string_view, 16> kNames = {
        "thread mode",  "Reset",        "NMI",         "HardFault",   "MemManage",    "BusFault",
        "UsageFault",   "SecureFault",  "exception 8", "exception 9", "exception 10", "SVCall",
        "DebugMonitor", "exception 13", "PendSV",      "SysTick"};
    if (number < kNames.size()) {
        return std::string(kNames[number]);
    }
    // Interrupts start at 16, so number 19 is IRQ 3. The check above keeps the subtraction from
    // wrapping below zero.
    return fmt::format("IRQ {}", number - 16);
}

void DecodeMProfile(const FaultContext& c, DecodedFault& out) {
    const auto arch = c.Architecture();
    const bool v6m = arch == Arch::kV6M;
    const bool security =
        (c.Get(Field::kFlags).value_or(0) & kFlagSecurity) != 0 || c.Has(Field::kSfsr);
    const auto number = c.Get(Field::kException);
    const auto cfsr = c.Get(Field::kCfsr);
    const auto hfsr = c.Get(Field::kHfsr);
    const auto sfsr = security ? c.Get(Field::kSfsr) : std::nullopt;
    const bool statusSet = cfsr.value_or(0) != 0 || hfsr.value_or(0) != 0 || sfsr.value_or(0) != 0;

    // The exception number outranks the status bits. Those stay set until software clears them, so
    // in thread mode or an interrupt they may be left over from an earlier fault and do not make
    // one here.
    if (number && IsFaultException(*number)) {
        out.present = true;
        out.kind = ExceptionName(*number);
    } else if (number && *number != 0) {
        out.summary = fmt::format("no fault: the CPU was in {}", ExceptionName(*number));
    } else if (!number && statusSet) {
        // A probe's dump without IPSR: the class follows from the status.
        out.present = true;
        // The forced bit or the vector table bit (2) means a HardFault was taken. Otherwise CFSR
        // and SFSR give the class, and HardFault remains when neither has a bit, as with HFSR's
        // debug event alone.
        out.kind = (hfsr.value_or(0) & (kForced | 2u)) != 0
                       ? "HardFault"
                       : CfsrClass(cfsr.value_or(0), sfsr).value_or("HardFault");
        out.unknown.push_back(
            "the exception number: the class is inferred from the fault status registers");
    }

    // HFSR 0x40000000 with CFSR 0x00008200 gives a HardFault escalated from BusFault, reasons for
    // the forced bit and the precise data bus error, and BFAR's address if it was read.
    if (out.present && out.kind == "HardFault" && (hfsr.value_or(0) & kForced) != 0 && cfsr) {
        out.escalatedFrom = CfsrClass(*cfsr, sfsr);
    }
    // Status bits are listed even when no fault is present. HFSR goes first, so "forced" stands
    // before the cause.
    if (out.present || statusSet) {
        AddBits(hfsr.value_or(0), kHfsrBits, out.reasons);
        AddBits(cfsr.value_or(0), kCfsrBits, out.reasons);
        if ((cfsr.value_or(0) & kStkof) != 0) {
            const auto excReturn = c.Get(Field::kExcReturn);
            out.reasons.push_back(!excReturn              ? "stack overflow (stack limit register)"
                                  : (*excReturn & 4) != 0 ? "stack overflow (PSPLIM)"
                                                          : "stack overflow (MSPLIM)");
        }
        AddBits(sfsr.value_or(0), kSfsrBits, out.reasons);
        if (const auto afsr = c.Get(Field::kAfsr); afsr && *afsr != 0) {
            out.reasons.push_back(fmt::format("auxiliary fault status 0x{:08X}", *afsr));
        }
    }
    if (out.present && !out.escalatedFrom && out.kind == "HardFault" &&
        (hfsr.value_or(0) & kForced)) {
        out.reasons.push_back("no configurable fault's status bit is set");
    }

    // The addresses the status says are valid, the fault's own class first.
    struct Address {
        Field field;
        const char* name;
        bool valid;
        const char* cls;
    };
    const Address addresses[] = {
        {Field::kMmfar, "MMFAR", (cfsr.value_or(0) & kMmarValid) != 0, "MemManage"},
        {Field::kBfar, "BFAR", (cfsr.value_or(0) & kBfarValid) != 0, "BusFault"},
        {Field::kSfar, "SFAR", (sfsr.value_or(0) & kSfarValid) != 0, "SecureFault"},
    };
    const std::string cls = out.escalatedFrom.value_or(out.kind);
    // Pass 0 takes a valid address of the fault's own class, pass 1 any valid one. With CFSR
    // 0x02000082 the class is UsageFault, which has no address register, so pass 1 reports MMFAR.
    for (int pass = 0; pass < 2 && !out.address; ++pass) {
        for (const Address& a : addresses) {
            const auto value = c.Get(a.field);
            if (a.valid && value && (pass == 1 || cls == a.cls)) {
                out.address = *value;
                out.addressRegister = a.name;
                break;
            }
        }
    }
    if (cfsr.value_or(0) & kMmarValid && !c.Has(Field::kMmfar)) {
        out.unknown.push_back("MMFAR: the status says it holds the address, but it was not read");
    }
    if (cfsr.value_or(0) & kBfarValid && !c.Has(Field::kBfar)) {
        out.unknown.push_back("BFAR: the status says it holds the address, but it was not read");
    }

    if (out.present) {
        // ARMv6-M is told apart first, since it would be no use to ask for an image of registers
        // the core lacks.
        if (v6m) {
            out.unknown.push_back(
                "the cause: ARMv6-M has no fault status registers (every fault is a HardFault)");
        } else if (!cfsr || !hfsr) {
            out.unknown.push_back(
                "the fault status registers (CFSR, HFSR): give a probe's image of 0xE000ED28 and "
                "on with --mem");
        }
        out.mode = Mode(c, security);
        if (out.mode.empty()) {
            out.unknown.push_back("EXC_RETURN: the mode and stack the fault came from");
        }
    }
}

}  // namespace velto::fault
