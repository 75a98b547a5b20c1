// SPDX-License-Identifier: Apache-2.0
// A task's status in words from its Stat byte: one table for the plug-in,
// which writes it into the task window's Status cell, and for hosts that
// read the task records themselves (velto top), so that both say the same.
// Header-only, so that a host need not link the plug-in's objects.
#ifndef VELTO_PLUGIN_STATUS_TEXTS_H
#define VELTO_PLUGIN_STATUS_TEXTS_H

#include <cstdint>

constexpr uint8_t STAT_SUSPENDED = 0x03;
constexpr uint8_t STAT_TIMEOUT = 0x04;
constexpr uint8_t STAT_FLAGS = 0x07;
constexpr uint8_t STAT_WAIT_REASON = 0xF8;

struct STATUS_WAIT_TEXT {
    uint8_t reason;  // Stat AND 0xF8
    const char* text;
};

inline constexpr STATUS_WAIT_TEXT STATUS_WAIT_TEXTS[] = {
    {0x08, "Waiting (event)"},
    {0x10, "Waiting (semaphore zero)"},
    {0x20, "Waiting (semaphore not zero)"},
    {0x30, "Waiting (queue)"},
    {0x38, "Waiting (mailbox is full)"},
    {0x40, "Waiting (mailbox is empty)"},
    {0x48, "Waiting (event object)"},
    {0xA0, "Waiting (memory pool)"},
};

// The status without the timeout (a set STAT_TIMEOUT adds ", with Timeout").
inline const char* STATUS_Text(uint8_t stat) {
    const uint8_t reason = stat & STAT_WAIT_REASON;
    if (reason == 0) {
        return (stat & STAT_FLAGS) == 0 ? "Ready" : "Suspended";
    }
    for (const STATUS_WAIT_TEXT& entry : STATUS_WAIT_TEXTS) {
        if (entry.reason == reason) {
            return entry.text;
        }
    }
    return (stat & STAT_SUSPENDED) != 0 ? "Suspended" : "Unknown";
}

#endif
