// SPDX-License-Identifier: Apache-2.0
// Fuzzes the register request: arbitrary name lists, counts, slot widths and
// missing arrays, on arbitrary frames for every port and kernel version.
//
// The snapshot is set up directly (one to four task records) over a target
// memory whose frame words come from the input, partly mapped and partly
// wrapping at the top of the 32-bit address space. Checks, per request:
// - the result is 0 or -1, and 0 exactly when the task is in the snapshot,
//   its saved stack pointer is not 0, the port has a frame reader and the
//   target delivers the whole word of the task PC;
// - the arrays are left as the failure table says for the early failures;
// - every status byte is 0 or 0xFF, a value is 0 where its status is 0xFF,
//   the upper half of a wide slot is 0, nothing is written past count (the
//   arrays are allocated to their exact size for AddressSanitizer);
// - names that cannot be registers (10 characters or more, empty positions)
//   are not available, "SP" always is, and R4 to R11 are the words of slots
//   1 to 8 of the frame where the target delivers them whole, else not
//   available;
// - the host's name list is not changed.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "fuzz/target_host.h"
#include "host/text.h"
#include "plugin/state.h"
#include "regs/regs.h"

using fuzzhost::Check;

namespace {

constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 512;
constexpr uint32_t kTopBase = 0xFFFFFF00;  // frames here wrap past 0xFFFFFFFF
constexpr uint32_t kTopSize = 256;

constexpr const char* kTokens[] = {
    "R0",      "R1",   "R2",   "R3",    "R4",      "R5",  "R6",         "R7",  "R8",
    "R9",      "R10",  "R11",  "R12",   "R13",     "R14", "R15",        "SP",  "LR",
    "PC",      "XPSR", "PSR",  "CPSR",  "CONTROL", "S0",  "S15",        "S16", "S31",
    "FPSCR",   "RES",  "CTRS", "r13",   "r15",     "pc",  "sp",         "lr",  "xpsr",
    "Control", "s7",   "s20",  "fpscr", " R0",     "R0 ", "CONTROL123", "R",   "",
};
constexpr size_t kTokenCount = sizeof(kTokens) / sizeof(kTokens[0]);

uint32_t PickAddress(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
        case 0:
            return kRamBase + in.ConsumeIntegralInRange<uint32_t>(0, kRamSize - 1);
        case 1:
            return kTopBase + in.ConsumeIntegralInRange<uint32_t>(0, kTopSize - 1);
        case 2:
            return 0;
        default:
            return in.ConsumeIntegral<uint32_t>();
    }
}

uint32_t PickVersion(FuzzedDataProvider& in) {
    constexpr uint32_t kVersions[] = {0, 38801, 38802, 42199, 42200, 0xFFFFFFFF};
    const size_t i = in.ConsumeIntegralInRange<size_t>(0, 6);
    return i < 6 ? kVersions[i] : in.ConsumeIntegral<uint32_t>();
}

std::string MakeNames(FuzzedDataProvider& in) {
    if (in.ConsumeBool()) {
        return in.ConsumeRandomLengthString(5000);
    }
    std::string names;
    const int tokens = in.ConsumeIntegralInRange<int>(0, 60);
    for (int i = 0; i < tokens; ++i) {
        names += kTokens[in.ConsumeIntegralInRange<size_t>(0, kTokenCount - 1)];
        names.append(in.ConsumeIntegralInRange<size_t>(0, 3), ',');
    }
    if (in.ConsumeBool()) {
        names.insert(0, in.ConsumeIntegralInRange<size_t>(0, 3), ',');
    }
    return names;
}

// The positions of a list: a name, or nullopt for an empty position. Only
// the first 3998 characters take part; commas at the start take no position;
// n commas in a row after a name leave n - 1 empty positions.
std::vector<std::optional<std::string>> Positions(const std::string& names) {
    const std::string list = names.substr(0, strnlen(names.c_str(), REGS_NAME_COPY_MAX));
    std::vector<std::optional<std::string>> out;
    size_t i = list.find_first_not_of(',');
    while (i != std::string::npos && i < list.size()) {
        const size_t end = std::min(list.find(',', i), list.size());
        out.emplace_back(list.substr(i, end - i));
        size_t next = list.find_first_not_of(',', end);
        const size_t commas = (next == std::string::npos ? list.size() : next) - end;
        for (size_t k = 1; k < commas; ++k) {
            out.emplace_back(std::nullopt);
        }
        i = next;
    }
    return out;
}

uint32_t Word(const fuzzhost::Target& t, uint32_t address) {
    uint32_t word = 0;
    t.Read(address, 4, &word);
    return word;
}

bool Whole(const fuzzhost::Target& t, uint32_t address) {
    uint32_t word = 0;
    return t.Read(address, 4, &word) == 4;
}

// Slot of the word the request reads as the task PC: "LR" on ARM, else "PC"
// of the frame the port, the version and the saved LR word choose.
uint32_t TaskPcSlot(const fuzzhost::Target& t, uint32_t stack) {
    const uint32_t port = pluginState.portId;
    const uint32_t version = pluginState.osVersion;
    if (port == PORT_ARM) {
        return 9;
    }
    if (port == PORT_CORTEX_M3) {
        return version >= 38802 ? 16 : 15;
    }
    const bool fpuFrame = Whole(t, stack + 36) && (Word(t, stack + 36) & 0x10u) == 0;
    return fpuFrame && version >= 42200 ? 32 : 16;
}

void CheckRequest(FuzzedDataProvider& in, const fuzzhost::Target& target) {
    const bool wide = in.ConsumeBool();
    const int width = wide ? 8 : 4;
    const int count = in.ConsumeIntegralInRange<int>(-1, 70);
    const uint8_t nulls = in.ConsumeIntegral<uint8_t>();
    const bool noValues = (nulls & 0x07) == 1;
    const bool noStatus = (nulls & 0x07) == 2;
    const bool noNames = (nulls & 0x07) == 3;

    uint32_t taskId;
    const int taskCount = pluginState.taskCount;
    if (in.ConsumeBool() && taskCount > 0) {
        const int k = in.ConsumeIntegralInRange<int>(0, taskCount - 1);
        taskId = pluginState.tasks[k] != nullptr ? pluginState.tasks[k]->id : 0;
    } else {
        taskId = in.ConsumeIntegral<uint32_t>();
    }
    const std::string names = MakeNames(in);
    const std::string namesBefore = names;

    // Exact-size arrays; at least one byte so that untouched can be checked.
    constexpr uint8_t kFill = 0xA5;
    const size_t positions = count > 0 ? static_cast<size_t>(count) : 0;
    const size_t valueBytes = std::max<size_t>(positions * static_cast<size_t>(width), 1);
    const size_t statusBytes = std::max<size_t>(positions, 1);
    auto* values = static_cast<uint8_t*>(std::malloc(valueBytes));
    auto* status = static_cast<uint8_t*>(std::malloc(statusBytes));
    std::memset(values, kFill, valueBytes);
    std::memset(status, kFill, statusBytes);

    const auto entry = wide ? RTOS_GetThreadRegsWide : RTOS_GetThreadRegs;
    const int result = entry(taskId, nullptr, noValues ? nullptr : values,
                             noStatus ? nullptr : status, noNames ? nullptr : names.c_str(), count);
    Check(result == 0 || result == -1, "request result not 0 or -1");
    Check(names == namesBefore, "request changed the host's name list");

    auto allValues = [&](uint8_t byte) {
        for (size_t i = 0; i < valueBytes; ++i) {
            if (values[i] != byte) {
                return false;
            }
        }
        return true;
    };
    auto allStatus = [&](uint8_t byte) {
        for (size_t i = 0; i < statusBytes; ++i) {
            if (status[i] != byte) {
                return false;
            }
        }
        return true;
    };

    // Where the task is found the request answers: the model of the look-up.
    const TASK_INFO* record = nullptr;
    int taskIndex = -1;
    for (int i = 0; i < taskCount && record == nullptr; ++i) {
        if (pluginState.tasks[i] != nullptr && pluginState.tasks[i]->id == taskId) {
            record = pluginState.tasks[i];
            taskIndex = i;
        }
    }
    const bool answers = record != nullptr && record->pStack != 0 &&
                         pluginState.portId <= PORT_ARM &&
                         Whole(target, record->pStack + 4u * TaskPcSlot(target, record->pStack));

    if (count < 1) {
        Check(result == -1 && allValues(kFill) && allStatus(kFill), "count below 1 wrote");
    } else if (noValues) {
        Check(result == -1 && allStatus(0xFF) && allValues(kFill), "missing values array");
    } else if (noStatus) {
        Check(result == -1 && allValues(0) && allStatus(kFill), "missing status array");
    } else if (noNames) {
        Check(result == -1 && allValues(0) && allStatus(0xFF), "missing name list");
    } else if (!answers) {
        Check(result == -1 && allValues(0) && allStatus(0xFF), "failed request left data");
    } else {
        Check(result == 0, "request failed for a task in the snapshot");
        const auto list = Positions(names);
        for (size_t p = 0; p < positions; ++p) {
            const uint8_t* slot = values + p * static_cast<size_t>(width);
            uint32_t value;
            std::memcpy(&value, slot, 4);
            Check(status[p] == 0 || status[p] == 0xFF, "status byte not 0 or 0xFF");
            Check(status[p] == 0 || value == 0, "unavailable register with a value");
            if (wide) {
                uint32_t upper;
                std::memcpy(&upper, slot + 4, 4);
                Check(upper == 0, "upper half of a wide slot written");
            }
            if (p >= list.size() || !list[p]) {
                Check(status[p] == 0xFF && value == 0, "empty position answered");
                continue;
            }
            const std::string& name = *list[p];
            if (name.size() >= 10) {
                Check(status[p] == 0xFF, "a name of 10 or more characters answered");
            }
            if (velto::EqualFold(name, "SP") || velto::EqualFold(name, "R13")) {
                Check(status[p] == 0, "SP not available");
            }
            for (int r = 4; r <= 11; ++r) {
                const std::string reg = "R" + std::to_string(r);
                if (velto::EqualFold(name, reg.c_str())) {
                    const uint32_t address = record->pStack + 4u * static_cast<uint32_t>(r - 3);
                    if (Whole(target, address)) {
                        Check(status[p] == 0 && value == Word(target, address),
                              "R4 to R11 not the frame's word");
                    } else {
                        Check(status[p] == 0xFF && value == 0, "unreadable R4 to R11 answered");
                    }
                }
            }
        }
        (void)taskIndex;
    }
    std::free(values);
    std::free(status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    FuzzedDataProvider in(data, length);
    fuzzhost::Target target;
    fuzzhost::Activate(&target);
    fuzzhost::ResetPlugin();
    const DEBUGGER_API api = fuzzhost::Api();
    PLUGIN_SetAPI(&api);

    // Frames: the words come from the input.
    for (const auto& [base, size] :
         {std::pair{kRamBase, kRamSize}, std::pair{kTopBase, kTopSize}}) {
        fuzzhost::Region region{base, in.ConsumeBytes<uint8_t>(size)};
        region.bytes.resize(size);
        target.memory.push_back(std::move(region));
    }

    // Port, version and the task-switch code, as an attach leaves them or
    // arbitrary.
    const int port = in.ConsumeIntegralInRange<int>(0, 4);
    pluginState.portId = port < 4 ? static_cast<uint32_t>(port) : in.ConsumeIntegral<uint32_t>();
    pluginState.osVersion = PickVersion(in);
    pluginState.portSymbolAddr = PickAddress(in) & ~1u;
    pluginState.osSwitch.address = PickAddress(in);
    pluginState.osSwitchEnd.address = PickAddress(in);
    if (in.ConsumeBool()) {
        TARGET_SetSwitchRange();
    } else {
        pluginState.switchStart = in.ConsumeIntegral<uint32_t>();
        pluginState.switchEnd = in.ConsumeIntegral<uint32_t>();
    }

    // One to four tasks; some entries may be missing, and taskCount may be
    // smaller than the records present.
    const int tasks = in.ConsumeIntegralInRange<int>(1, 4);
    for (int i = 0; i < tasks; ++i) {
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            continue;  // a missing entry
        }
        auto* record = static_cast<TASK_INFO*>(std::calloc(1, sizeof(TASK_INFO)));
        record->id = in.ConsumeBool() ? kRamBase + 0x1000u * static_cast<uint32_t>(i + 1)
                                      : in.ConsumeIntegral<uint32_t>();
        record->pStack = PickAddress(in);
        // Saved PC or LR on the task-switch points, so both kinds of frame
        // and both switch tests come up often.
        if (in.ConsumeBool()) {
            const uint32_t pc = in.ConsumeBool() ? pluginState.switchStart
                                                 : pluginState.portSymbolAddr +
                                                       in.ConsumeIntegralInRange<uint32_t>(0, 16);
            const int slot = in.ConsumeIntegralInRange<int>(0, 3);
            constexpr uint32_t kPcSlots[] = {9, 15, 16, 32};
            target.WriteU32(record->pStack + 4 * kPcSlots[slot], pc | (in.ConsumeBool() ? 1 : 0));
        }
        pluginState.tasks[i] = record;
    }
    pluginState.taskCount = in.ConsumeIntegralInRange<int>(0, 7) == 0
                                ? in.ConsumeIntegralInRange<int>(0, tasks)
                                : tasks;

    const int requests = in.ConsumeIntegralInRange<int>(1, 4);
    for (int r = 0; r < requests; ++r) {
        CheckRequest(in, target);
    }
    fuzzhost::ResetPlugin();
    return 0;
}
