// SPDX-License-Identifier: Apache-2.0
// A fault in words: what the CPU took (the class, and the class a
// HardFault escalated from), every status bit that is set, the fault
// address where the status says it is valid, and the mode the CPU was in.
// Pure: it reads only the fault context (fault_context.h), which the caller
// completes from the CPU's registers where the dump has no note (a probe's
// dump: the exception number from IPSR, EXC_RETURN from the handler's
// frame).
#ifndef VELTO_HOST_FAULT_FAULT_DECODE_H
#define VELTO_HOST_FAULT_FAULT_DECODE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/fault/fault_context.h"

namespace velto::fault {

struct DecodedFault {
    // The dump shows a fault (or a failed assertion); false: a dump taken
    // without one, which the summary says.
    bool present = false;
    // The exception taken: "HardFault", "MemManage", "BusFault",
    // "UsageFault", "SecureFault", "NMI"; "DataAbort", "PrefetchAbort",
    // "UndefinedInstruction"; "Assertion" for a failed assertion.
    std::string kind;
    std::optional<std::string> escalatedFrom;  // "UsageFault"
    // kind in words with its escalation: "HardFault, forced: escalated from
    // UsageFault", "data abort".
    std::string summary;
    std::vector<std::string> reasons;  // one per status bit set, in words
    std::optional<uint32_t> address;   // the faulting data or instruction address
    std::string addressRegister;       // where address comes from: "BFAR", "DFAR", ...
    std::string mode;                  // "thread mode, process stack (PSP), non-secure"
    // What the context lacks to say more, in words.
    std::vector<std::string> unknown;
};

// mProfile: the program runs on a Cortex-M (used when the context does not
// name the architecture, as a probe's dump does not).
DecodedFault Decode(const FaultContext& context, bool mProfile);

// The name of a Cortex-M exception number ("HardFault", "SysTick", "IRQ 3").
std::string ExceptionName(uint32_t number);

}  // namespace velto::fault

#endif
