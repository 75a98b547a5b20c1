// SPDX-License-Identifier: Apache-2.0
// What the capture module's note says of the device beside the fault: its
// reset record (boots, captures, the reset reason, whether the capture
// reset it) and the identity its firmware gives (device id, firmware
// version, the time of the crash), in words for the report and triage.
#ifndef VELTO_HOST_FAULT_DEVICE_NOTE_H
#define VELTO_HOST_FAULT_DEVICE_NOTE_H

#include <cstdint>
#include <optional>
#include <string>

#include "host/fault/fault_context.h"

namespace velto::fault {

struct ResetRecord {
    uint32_t boots = 0;
    uint32_t captures = 0;           // this one included
    uint32_t flags = 0;              // VELTO_CAPTURE_RESET_* of the boot the crash came in
    std::optional<uint32_t> reason;  // the firmware's reset-reason value, when it gave one
    int32_t lastStatus = 0;          // the capture before this one
};

struct DeviceNote {
    std::optional<ResetRecord> resets;
    std::optional<std::string> deviceId;  // its bytes in hexadecimal
    std::optional<uint32_t> firmwareVersion;
    std::optional<std::string> time;   // the crash's wall-clock time, UTC, ISO 8601
    std::optional<uint64_t> uptimeMs;  // or the time since boot
};

DeviceNote DeviceOf(const FaultContext& note);

// "boot 2, 1 capture since the record began; this boot came after a
// capture's reset; reset reason 0x5A; the capture before: core written".
std::string ResetText(const ResetRecord& record);
// "id 71656d75..., firmware 0x00010203, at 2026-01-01T00:00:03Z".
std::string DeviceText(const DeviceNote& device);

}  // namespace velto::fault

#endif
