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

#include "firmware/capture/velto_note_ids.h"
#include "host/elf_file.h"
#include "host/memory_source.h"
#include "host/result.h"

namespace velto::fault {

// The ids of the note's pairs (firmware/capture/velto_note_ids.h, which the
// capture module writes them by; docs/core-format.md).
enum class Field : uint32_t {
    kMsp = VELTO_NOTE_ID_MSP,
    kPsp = VELTO_NOTE_ID_PSP,
    kControl = VELTO_NOTE_ID_CONTROL,
    kExcReturn = VELTO_NOTE_ID_EXC_RETURN,
    kException = VELTO_NOTE_ID_EXCEPTION,  // IPSR on M-profile; on the ARM ports the vector
    kCfsr = VELTO_NOTE_ID_CFSR,
    kHfsr = VELTO_NOTE_ID_HFSR,
    kMmfar = VELTO_NOTE_ID_MMFAR,
    kBfar = VELTO_NOTE_ID_BFAR,
    kAfsr = VELTO_NOTE_ID_AFSR,
    kSfsr = VELTO_NOTE_ID_SFSR,
    kSfar = VELTO_NOTE_ID_SFAR,
    kDfsr = VELTO_NOTE_ID_DFSR,
    kDfar = VELTO_NOTE_ID_DFAR,
    kIfsr = VELTO_NOTE_ID_IFSR,
    kIfar = VELTO_NOTE_ID_IFAR,
    kSpsr = VELTO_NOTE_ID_SPSR,
    kPsplim = VELTO_NOTE_ID_PSPLIM,
    kMsplim = VELTO_NOTE_ID_MSPLIM,
    kArchitecture = VELTO_NOTE_ID_ARCH,
    kFlags = VELTO_NOTE_ID_FLAGS,
    kAssertMessage = VELTO_NOTE_ID_ASSERT_MESSAGE,
    kAssertLine = VELTO_NOTE_ID_ASSERT_LINE,
    kAssertFile = VELTO_NOTE_ID_ASSERT_FILE,
    kHashStart = VELTO_NOTE_ID_HASH_START,  // the image hashed in place of a missing build ID
    kHashEnd = VELTO_NOTE_ID_HASH_END,
    kFrameAt = VELTO_NOTE_ID_FRAME_AT,  // the exception frame, kept in the note
    kFrameWords = VELTO_NOTE_ID_FRAME_WORDS,
    kFrameWord = VELTO_NOTE_ID_FRAME_WORD,  // the first of them
    kBootCount = VELTO_NOTE_ID_BOOT_COUNT,  // the reset record
    kCrashCount = VELTO_NOTE_ID_CRASH_COUNT,
    kResetReason = VELTO_NOTE_ID_RESET_REASON,
    kResetFlags = VELTO_NOTE_ID_RESET_FLAGS,
    kLastStatus = VELTO_NOTE_ID_LAST_STATUS,
    kFirmwareVersion = VELTO_NOTE_ID_FIRMWARE_VERSION,  // the identity callbacks
    kDeviceIdLength = VELTO_NOTE_ID_DEVICE_ID_LENGTH,
    kDeviceId = VELTO_NOTE_ID_DEVICE_ID,  // the first of its words
    kTimeKind = VELTO_NOTE_ID_TIME_KIND,
    kTimeLow = VELTO_NOTE_ID_TIME_LOW,
    kTimeHigh = VELTO_NOTE_ID_TIME_HIGH,
    kOmittedCount = VELTO_NOTE_ID_OMITTED_COUNT,  // memory the size budget left out
};

// Values of kArchitecture.
enum class Arch : uint32_t {
    kV6M = VELTO_NOTE_ARCH_V6M,
    kV7M = VELTO_NOTE_ARCH_V7M,
    kV8M = VELTO_NOTE_ARCH_V8M,
    kV5 = VELTO_NOTE_ARCH_V5,
    kV7AR = VELTO_NOTE_ARCH_V7AR,
};

// Bits of kFlags.
inline constexpr uint32_t kFlagFpu = VELTO_NOTE_FLAG_FPU;
inline constexpr uint32_t kFlagExtendedFrame = VELTO_NOTE_FLAG_EXTENDED_FRAME;
inline constexpr uint32_t kFlagSecurity = VELTO_NOTE_FLAG_SECURITY;
inline constexpr uint32_t kFlagFromSecure = VELTO_NOTE_FLAG_FROM_SECURE;
inline constexpr uint32_t kFlagBuildIdHash = VELTO_NOTE_FLAG_BUILD_ID_HASH;
inline constexpr uint32_t kFlagNoFrame = VELTO_NOTE_FLAG_NO_FRAME;
inline constexpr uint32_t kFlagUnprivileged = VELTO_NOTE_FLAG_UNPRIVILEGED;
inline constexpr uint32_t kFlagOmitted = VELTO_NOTE_FLAG_OMITTED;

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
