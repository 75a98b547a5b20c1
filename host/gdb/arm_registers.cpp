// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/arm_registers.h"

#include <array>

#include "host/core_registers.h"

namespace velto::gdb {
namespace {

// Which sets have a row: one bit per ArmSet.
constexpr uint8_t Bit(ArmSet s) {
    // Shifts by the enumerator's value, so kMProfile (1) gives 2 and kNoDescription (5) gives 32.
    // The mask is eight bits wide: a set numbered 8 or higher would be lost in the cast and match
    // no row.
    return static_cast<uint8_t>(1u << static_cast<unsigned>(s));
}
// Bits 1 to 4, that is 2 + 4 + 8 + 16 = 30.
constexpr uint8_t kMSets = Bit(ArmSet::kMProfile) | Bit(ArmSet::kMProfileFpu) |
                           Bit(ArmSet::kMProfileStacks) | Bit(ArmSet::kMProfileFpuStacks);
constexpr uint8_t kAllSets = Bit(ArmSet::kArm) | Bit(ArmSet::kNoDescription) | kMSets;
// Bits 2 and 4. The set with both the FPU and the stack pointers is in this mask and in
// kStackSets, which is how it gets both groups of rows.
constexpr uint8_t kFpuSets = Bit(ArmSet::kMProfileFpu) | Bit(ArmSet::kMProfileFpuStacks);
constexpr uint8_t kStackSets = Bit(ArmSet::kMProfileStacks) | Bit(ArmSet::kMProfileFpuStacks);
constexpr uint8_t kCpsrSets = Bit(ArmSet::kArm) | Bit(ArmSet::kNoDescription);

// A register together with the mask of the sets that list it. A register whose name differs
// between sets needs a row for each name.
struct Row {
    ArmRegister reg;
    uint8_t sets;
};

using F = ArmFeature;

// r0-r12, sp, lr and pc: numbered as the core numbers them.
constexpr Row CoreRow(uint32_t n) {
    // Only sp and pc get a pointer type. lr (14) falls through to the empty type like the general
    // registers.
    const std::string_view type = n == 13 ? "data_ptr" : n == 15 ? "code_ptr" : "";
    return {{kCoreRegisterNames[n], n, 32, F::kCore, type, ""}, kAllSets};
}

// Rows must stay in ascending register number, because ArmRegisters keeps the table's order and
// does not sort. Number 25 appears twice under two names, but the masks kMSets and kCpsrSets share
// no bit, so a set gets one status register.
constexpr std::array kRows = {
    CoreRow(0),
    CoreRow(1),
    CoreRow(2),
    CoreRow(3),
    CoreRow(4),
    CoreRow(5),
    CoreRow(6),
    CoreRow(7),
    CoreRow(8),
    CoreRow(9),
    CoreRow(10),
    CoreRow(11),
    CoreRow(12),
    CoreRow(13),
    CoreRow(14),
    CoreRow(15),
    Row{{"f0", 16, 96, F::kFpa, "", ""}, Bit(ArmSet::kNoDescription)},
    Row{{"f1", 17, 96, F::kFpa, "", ""}, Bit(ArmSet::kNoDescription)},
    Row{{"f2", 18, 96, F::kFpa, "", ""}, Bit(ArmSet::kNoDescription)},
    Row{{"f3", 19, 96, F::kFpa, "", ""}, Bit(ArmSet::kNoDescription)},
    Row{{"f4", 20, 96, F::kFpa, "", ""}, Bit(ArmSet::kNoDescription)},
    Row{{"f5", 21, 96, F::kFpa, "", ""}, Bit(ArmSet::kNoDescription)},
    Row{{"f6", 22, 96, F::kFpa, "", ""}, Bit(ArmSet::kNoDescription)},
    Row{{"f7", 23, 96, F::kFpa, "", ""}, Bit(ArmSet::kNoDescription)},
    Row{{"fps", 24, 32, F::kFpa, "", ""}, Bit(ArmSet::kNoDescription)},
    Row{{PsrName(true), 25, 32, F::kCore, "", ""}, kMSets},
    Row{{PsrName(false), 25, 32, F::kCore, "", ""}, kCpsrSets},
    Row{{"d0", 26, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d1", 27, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d2", 28, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d3", 29, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d4", 30, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d5", 31, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d6", 32, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d7", 33, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d8", 34, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d9", 35, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d10", 36, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d11", 37, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d12", 38, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d13", 39, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d14", 40, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"d15", 41, 64, F::kVfp, "float", ""}, kFpuSets},
    Row{{"fpscr", 42, 32, F::kVfp, "int", "float"}, kFpuSets},
    // gdb reads them to find an exception frame on the other stack.
    Row{{"msp", 43, 32, F::kSystem, "data_ptr", ""}, kStackSets},
    Row{{"psp", 44, 32, F::kSystem, "data_ptr", ""}, kStackSets},
};

// Only kCore depends on the set: the same r0-pc rows are published under the A/R core feature or
// the M-profile one. gdb recognises these names literally, so they must not be reworded.
std::string_view FeatureName(ArmSet set, ArmFeature feature) {
    switch (feature) {
        case ArmFeature::kCore:
            return set == ArmSet::kArm || set == ArmSet::kNoDescription
                       ? "org.gnu.gdb.arm.core"
                       : "org.gnu.gdb.arm.m-profile";
        case ArmFeature::kFpa:
            return "org.gnu.gdb.arm.fpa";
        case ArmFeature::kVfp:
            return "org.gnu.gdb.arm.vfp";
        case ArmFeature::kSystem:
            return "org.gnu.gdb.arm.m-system";
    }
    // Reached only by a value that is none of the enumerators. With no default case, a compiler
    // can warn when a new feature is not handled above.
    return "";
}

}  // namespace

// Filters the table by the set's bit. kMProfile yields 17 registers (r0 to pc, then number 25),
// kMProfileFpu 34 with d0-d15 and fpscr, and kMProfileFpuStacks 36. Register numbers may therefore
// have gaps: an M-profile set has nothing from 16 to 24.
std::vector<ArmRegister> ArmRegisters(ArmSet set) {
    std::vector<ArmRegister> out;
    for (const Row& row : kRows) {
        if ((row.sets & Bit(set)) != 0)
            out.push_back(row.reg);
    }
    return out;
}

// The feature name is worked out here and not kept in the table, since it depends on the set asked
// for.
TargetDescription ArmDescription(ArmSet set) {
    TargetDescription d;
    d.architecture = "arm";
    for (const ArmRegister& r : ArmRegisters(set)) {
        d.registers.push_back({std::string(r.name), r.bitsize, r.regnum, std::string(r.type),
                               std::string(r.group), std::string(FeatureName(set, r.feature))});
    }
    return d;
}

std::string ArmTargetXml(ArmSet set) {
    return TargetXml(ArmDescription(set));
}

}  // namespace velto::gdb
