// SPDX-License-Identifier: Apache-2.0
// The Arm registers the GDB layer describes, in one table: name, number in
// the stub's numbering (QEMU's: the status register is 25), size, feature
// and which register sets have it. The crash dump's target description and
// the proxy's layout for a server that gives none both come from here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/gdb/target_description.h"

namespace velto::gdb {

// The register sets.
enum class ArmSet : uint8_t {
    kArm,                // an ARM (ARM7/ARM9) CPU: core registers and cpsr
    kMProfile,           // a Cortex-M without an FPU: core registers and xpsr
    kMProfileFpu,        // a Cortex-M with an FPU: also d0-d15 and fpscr
    kMProfileStacks,     // kMProfile and the two stack pointers, msp and psp
    kMProfileFpuStacks,  // kMProfileFpu and msp and psp
    kNoDescription,      // what gdb takes when a server describes nothing:
                         // core registers, the FPA's f0-f7 and fps, cpsr
};

enum class ArmFeature : uint8_t { kCore, kFpa, kVfp, kSystem };

struct ArmRegister {
    std::string_view name;
    uint32_t regnum;
    uint32_t bitsize;
    ArmFeature feature;
    std::string_view type;   // may be empty
    std::string_view group;  // may be empty
};

// The registers of a set, by register number.
std::vector<ArmRegister> ArmRegisters(ArmSet set);

// The set as a target description, and as target.xml.
TargetDescription ArmDescription(ArmSet set);
std::string ArmTargetXml(ArmSet set);

}  // namespace velto::gdb
