// SPDX-License-Identifier: Apache-2.0
// What a dump tells of a fault beyond the core registers: the values of the
// fault context note that the capture module writes into a core file
// (owner "VELTO", type 1: pairs of an id and a 32-bit value, only what the
// CPU has and was read), or the fault status registers a probe read from a
// Cortex-M's System Control Block into a memory image.
#ifndef VELTO_HOST_FAULT_FAULT_CONTEXT_H
#define VELTO_HOST_FAULT_FAULT_CONTEXT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "host/elf_file.h"
#include "host/memory_source.h"
#include "host/result.h"

namespace velto::fault {

// The ids of the note's pairs (docs/core-format.md).
enum class Field : uint32_t {
    kMsp = 1,
    kPsp = 2,
    kControl = 3,
    kExcReturn = 4,
    kException = 5,  // IPSR on M-profile; on the ARM ports the vector (1, 3, 4)
    kCfsr = 6,
    kHfsr = 7,
    kMmfar = 8,
    kBfar = 9,
    kAfsr = 10,
    kSfsr = 11,
    kSfar = 12,
    kDfsr = 13,
    kDfar = 14,
    kIfsr = 15,
    kIfar = 16,
    kSpsr = 17,
    kPsplim = 18,
    kMsplim = 19,
    kArchitecture = 20,
    kFlags = 21,
    kAssertMessage = 22,
    kAssertLine = 23,
    kAssertFile = 24,
    kHashStart = 25,  // the image hashed in place of a missing build ID
    kHashEnd = 26,
};

// Values of kArchitecture.
enum class Arch : uint32_t {
    kV6M = 6,
    kV7M = 7,
    kV8M = 8,
    kV5 = 0x105,
    kV7AR = 0x107,
};

// Bits of kFlags.
inline constexpr uint32_t kFlagFpu = 1u << 0;
inline constexpr uint32_t kFlagExtendedFrame = 1u << 1;
inline constexpr uint32_t kFlagSecurity = 1u << 2;
inline constexpr uint32_t kFlagFromSecure = 1u << 3;
inline constexpr uint32_t kFlagBuildIdHash = 1u << 4;  // NT_GNU_BUILD_ID is the image's hash
inline constexpr uint32_t kFlagNoFrame = 1u << 5;      // the exception frame could not be read

// The note's values by id; an absent id is not known.
class FaultContext {
  public:
    void Set(Field field, uint32_t value) { values_[static_cast<uint32_t>(field)] = value; }
    std::optional<uint32_t> Get(Field field) const;
    bool Has(Field field) const { return Get(field).has_value(); }
    std::optional<Arch> Architecture() const;
    bool empty() const { return values_.empty(); }
    // Every value by id, those of unknown ids included (a newer writer).
    const std::map<uint32_t, uint32_t>& values() const { return values_; }

  private:
    std::map<uint32_t, uint32_t> values_;
};

// A core file's fault context note; none when it has no such note. A note
// of an unknown version, or one whose count runs past its end, is an error.
Result<std::optional<FaultContext>> ReadFaultNote(const ElfFile& core);

// The core file's GNU build ID (NT_GNU_BUILD_ID) as lower-case hex; none
// when it has none.
Result<std::optional<std::string>> ReadBuildId(const ElfFile& elf);

// Where a Cortex-M's fault status registers lie (CFSR first; a probe's
// image of them starts here), and the security ones of ARMv8-M.
inline constexpr uint32_t kScbCfsr = 0xE000ED28;
inline constexpr uint32_t kScbSfsr = 0xE000EDE4;
inline constexpr uint32_t kScbIdPfr1 = 0xE000ED44;  // bits 7:4: the Security Extension

// The fault status registers of a Cortex-M as memory holds them (a probe's
// image at kScbCfsr and on, or a live target): CFSR, HFSR, MMFAR, BFAR,
// AFSR and, on a CPU with the Security Extension (ID_PFR1 says so, or an
// image without ID_PFR1 holds a set SFSR), SFSR and SFAR. Registers the
// memory does not hold are left out; errors are for link failures.
Result<FaultContext> ReadScbFaultRegisters(MemorySource& memory);

}  // namespace velto::fault

#endif
