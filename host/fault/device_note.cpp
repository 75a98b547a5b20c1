// SPDX-License-Identifier: Apache-2.0
#include "host/fault/device_note.h"

#include <fmt/format.h>

#include <ctime>

namespace velto::fault {
namespace {

// Turns the device values of the fault note into a DeviceNote, and that into text for the report.
// DeviceOf reads the ids through FaultContext::Get and leaves an optional unset when its values
// are absent or out of range. ResetText and DeviceText work from the filled structs alone, so
// ResetText needs a DeviceNote whose resets is set. The flag bits here link the two steps:
// DeviceOf tests one to decide whether a reason is kept, and ResetText puts the other two into
// words.
constexpr uint32_t kAfterCapture = 0x1;  // VELTO_CAPTURE_RESET_AFTER_CAPTURE
constexpr uint32_t kReasonKnown = 0x2;
constexpr uint32_t kCoreStored = 0x4;

std::string StatusText(int32_t status) {
    switch (status) {
        case 0:
            return "core written";
        case -100:
            return "a fault inside the capture";
        case -101:
            return "no configuration";
        default:
            // A status without words of its own is shown as its number, so the report still tells
            // it apart from the others.
            return fmt::format("the writer's status {}", status);
    }
}

}  // namespace

DeviceNote DeviceOf(const FaultContext& note) {
    DeviceNote out;
    const auto boots = note.Get(Field::kBootCount);
    const auto captures = note.Get(Field::kCrashCount);
    // Both counts must be in the note: with one alone there is no reset record, and its flags,
    // reason and status are dropped too.
    if (boots && captures) {
        ResetRecord r;
        r.boots = *boots;
        r.captures = *captures;
        r.flags = note.Get(Field::kResetFlags).value_or(0);
        // The flag decides whether there is a reason, so a reason of 0 can be reported as a real
        // value.
        if (r.flags & kReasonKnown) {
            r.reason = note.Get(Field::kResetReason).value_or(0);
        }
        // The note holds the signed status as its 32-bit pattern: 0xFFFFFF9C becomes -100 here,
        // which StatusText matches.
        r.lastStatus = static_cast<int32_t>(note.Get(Field::kLastStatus).value_or(0));
        out.resets = r;
    }
    // A length of 0 or above 16 leaves the id unset.
    if (const auto length = note.Get(Field::kDeviceIdLength); length && *length && *length <= 16) {
        std::string hex;
        for (uint32_t i = 0; i < *length; ++i) {
            const auto word =
                note.Get(static_cast<Field>(static_cast<uint32_t>(Field::kDeviceId) + i / 4));
            // Bytes are packed lowest first, four to a word: byte 5 is bits 15:8 of the second
            // word. A missing word gives 00 for its bytes, so the text keeps two digits per byte.
            hex += fmt::format("{:02x}", word ? (*word >> (8 * (i % 4))) & 0xFFu : 0u);
        }
        out.deviceId = hex;
    }
    out.firmwareVersion = note.Get(Field::kFirmwareVersion);
    const auto kind = note.Get(Field::kTimeKind);
    const uint64_t value = uint64_t{note.Get(Field::kTimeHigh).value_or(0)} << 32 |
                           note.Get(Field::kTimeLow).value_or(0);
    // An absent kind equals neither constant, so time and uptimeMs both stay unset.
    if (kind == VELTO_NOTE_TIME_UNIX_S) {
        // Years 1970 to 9999: gmtime_r takes what a time_t holds.
        if (value < 253402300800ull) {
            const std::time_t t = static_cast<std::time_t>(value);
            std::tm utc{};
            if (::gmtime_r(&t, &utc) != nullptr) {
                char text[32];
                std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
                out.time = text;
            }
        }
    } else if (kind == VELTO_NOTE_TIME_UPTIME_MS) {
        out.uptimeMs = value;
    }
    return out;
}

std::string ResetText(const ResetRecord& r) {
    std::string text = fmt::format("boot {}, {} capture{} since the record began", r.boots,
                                   r.captures, r.captures == 1 ? "" : "s");
    if (r.flags & kAfterCapture) {
        text += "; this boot came after a capture's reset";
    }
    if (r.reason) {
        text += fmt::format("; reset reason 0x{:X}", *r.reason);
    }
    // With a single capture there is none before it, and a default status of 0 would read as "core
    // written".
    if (r.captures > 1) {
        text += "; the capture before: " + StatusText(r.lastStatus) +
                ((r.flags & kCoreStored) ? "" : ", no core of it stored");
    }
    return text;
}

std::string DeviceText(const DeviceNote& d) {
    std::string text;
    const auto add = [&text](const std::string& part) {
        text += (text.empty() ? "" : ", ") + part;
    };
    if (d.deviceId) {
        add("id " + *d.deviceId);
    }
    if (d.firmwareVersion) {
        add(fmt::format("firmware 0x{:08X}", *d.firmwareVersion));
    }
    if (d.time) {
        add("at " + *d.time);
    } else if (d.uptimeMs) {
        add(fmt::format("{} ms after boot", *d.uptimeMs));
    }
    return text;
}

}  // namespace velto::fault
