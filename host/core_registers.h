// SPDX-License-Identifier: Apache-2.0
// The core registers of the Arm CPUs the kernel runs on, by gdb's
// lower-case names: r0-r12, sp, lr and pc (in the order of their numbers,
// 0 to 15), and the program status register, xpsr on a Cortex-M and cpsr
// on the others. The one list of them for every reader and writer of
// registers (the kernel's own names are these in upper case).
#ifndef VELTO_HOST_CORE_REGISTERS_H
#define VELTO_HOST_CORE_REGISTERS_H

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto {

inline constexpr std::array<std::string_view, 16> kCoreRegisterNames = {
    "r0", "r1", "r2",  "r3",  "r4",  "r5", "r6", "r7",
    "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};

// The status register's name on a Cortex-M (mProfile) or another Arm CPU.
inline constexpr std::string_view PsrName(bool mProfile) {
    return mProfile ? "xpsr" : "cpsr";
}

// One of r0-r12, sp, lr and pc, by its lower-case name.
inline constexpr bool IsCoreRegisterName(std::string_view name) {
    return std::find(kCoreRegisterNames.begin(), kCoreRegisterNames.end(), name) !=
           kCoreRegisterNames.end();
}

// sp, lr and pc are also r13, r14 and r15: the other name of one of them,
// either way round (lower-case); empty for any other name.
inline constexpr std::string_view OtherCoreName(std::string_view name) {
    constexpr std::array<std::string_view, 3> kNumbered = {"r13", "r14", "r15"};
    for (std::size_t i = 0; i < kNumbered.size(); ++i) {
        if (name == kNumbered[i]) {
            return kCoreRegisterNames[13 + i];
        }
        if (name == kCoreRegisterNames[13 + i]) {
            return kNumbered[i];
        }
    }
    return {};
}

// r0-r12, sp, lr, pc and the status register.
inline std::vector<std::string> CoreRegisterNames(bool mProfile) {
    std::vector<std::string> names(kCoreRegisterNames.begin(), kCoreRegisterNames.end());
    names.emplace_back(PsrName(mProfile));
    return names;
}

}  // namespace velto

#endif
