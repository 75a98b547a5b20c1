// SPDX-License-Identifier: Apache-2.0
// The core registers of the Arm CPUs the kernel runs on, by gdb's
// lower-case names: r0-r12, sp, lr and pc (in the order of their numbers,
// 0 to 15), and the program status register, xpsr on a Cortex-M and cpsr
// on the others. The one list of them for every reader and writer of
// registers.
#ifndef VELTO_HOST_CORE_REGISTERS_H
#define VELTO_HOST_CORE_REGISTERS_H

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "host/cpu_port.h"

namespace velto {

inline constexpr std::array<std::string_view, 16> kCoreRegisterNames = {
    "r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
    "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};

// The status register's name on a CPU of the port.
inline constexpr std::string_view PsrName(bool mProfile) {
    return mProfile ? "xpsr" : "cpsr";
}
inline constexpr bool IsPsrName(std::string_view name) {
    return name == "xpsr" || name == "cpsr";
}

// r0-r12, sp, lr, pc and the status register.
inline std::vector<std::string> CoreRegisterNames(const CpuPort& port) {
    std::vector<std::string> names(kCoreRegisterNames.begin(), kCoreRegisterNames.end());
    names.emplace_back(PsrName(port.mProfile));
    return names;
}

}  // namespace velto

#endif
