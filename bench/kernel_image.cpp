// SPDX-License-Identifier: Apache-2.0
#include "bench/kernel_image.h"

#include <cstdio>
#include <stdexcept>

#include "entry/entries.h"
#include "plugin/state.h"
#include "tests/support/kernel_layout.h"

namespace bench {
namespace {

// Writes a synthetic kernel into a host's memory and points the plug-in's state at it. The image
// holds the globals, then task structures, names and stacks in separate regions, all found by
// index from the constants here. BuildKernel checks the shape, resets the plug-in, sets the layout
// and then fills the regions task by task, linking each structure to the next. The values follow
// from the task index, so every build of one shape and port gives the same image.
constexpr uint32_t kGlobals = kImageBase;        // pCurrentTask, pActiveTask, pTask, Time
constexpr uint32_t kTasks = kImageBase + 0x100;  // task structures, kTaskStride apart
// 124 structures fit between kTasks and kNames.
constexpr uint32_t kTaskStride = 64;
constexpr uint32_t kNames = kImageBase + 0x2000;   // names, 16 bytes apart
constexpr uint32_t kStacks = kImageBase + 0x4000;  // stacks, one after another

void SetLayout(const PortCase& port) {
    kernel::SetFullLayout(kGlobals);
    pluginState.portId = port.portId;
    pluginState.osVersion = port.osVersion;
    pluginState.portSymbolAddr = 0x00008000;
    pluginState.switchStart = 0x00008000;
    pluginState.switchEnd = 0x00008100;
}

}  // namespace

// Names and registerCount must agree, and SP and PC must stay at positions 13 and 15, where the
// register benchmark checks their status.
const PortCase kPortCases[] = {
    {"Cortex-M3", PORT_CORTEX_M3, 42200, false,
     "R0,R1,R2,R3,R4,R5,R6,R7,R8,R9,R10,R11,R12,SP,LR,PC,XPSR", 17},
    {"Cortex-M", PORT_CORTEX_M, 42200, false,
     "R0,R1,R2,R3,R4,R5,R6,R7,R8,R9,R10,R11,R12,SP,LR,PC,XPSR", 17},
    {"Cortex-M4F", PORT_CORTEX_M4F, 42200, true,
     "R0,R1,R2,R3,R4,R5,R6,R7,R8,R9,R10,R11,R12,SP,LR,PC,XPSR,"
     "S0,S1,S2,S3,S4,S5,S6,S7,S8,S9,S10,S11,S12,S13,S14,S15,"
     "S16,S17,S18,S19,S20,S21,S22,S23,S24,S25,S26,S27,S28,S29,S30,S31,FPSCR",
     50},
    {"ARM", PORT_ARM, 42200, false, "R0,R1,R2,R3,R4,R5,R6,R7,R8,R9,R10,R11,R12,SP,LR,PC,CPSR", 17},
};
const int kPortCaseCount = static_cast<int>(sizeof kPortCases / sizeof kPortCases[0]);

// Does not check k. Task 3 lies at 0x20000100 + 3 * 64 = 0x200001C0.
uint32_t TaskAddress(int k) {
    return kTasks + static_cast<uint32_t>(k) * kTaskStride;
}

void BuildKernel(ImageHost& host, const KernelShape& shape, const PortCase& port) {
    // The saved frame starts 256 bytes below the stack top, so fewer used bytes would put it into
    // the fill. The stack area is computed in 64 bits to avoid wrapping; 100 stacks of 4096 bytes
    // end at 0x20068000, inside the image.
    if (shape.tasks < 1 || shape.tasks > TASKS_MAX || shape.stackUsed < 256 ||
        shape.stackUsed > shape.stackSize ||
        kStacks + uint64_t{shape.stackSize} * static_cast<uint32_t>(shape.tasks) >
            kImageBase + kImageSize) {
        throw std::invalid_argument("kernel shape does not fit the image");
    }
    host.Install();
    RTOS_Init();
    // Has to follow RTOS_Init, whose reset would discard the layout.
    SetLayout(port);

    for (int k = 0; k < shape.tasks; ++k) {
        const uint32_t task = TaskAddress(k);
        const uint32_t name = kNames + static_cast<uint32_t>(k) * 16;
        const uint32_t bottom = kStacks + static_cast<uint32_t>(k) * shape.stackSize;
        // With 4 KiB stacks, task 1 has its bottom at 0x20005000 and sp at 0x20005F00.
        const uint32_t sp = bottom + shape.stackSize - 256;
        char text[24];
        std::snprintf(text, sizeof text, "Worker %02d", k);
        host.WriteString(name, text);

        // By default 3072 bytes of fill lie below 1024 used ones. Both fills come before the
        // frame, which overwrites part of the used area.
        host.Fill(bottom, shape.stackSize - shape.stackUsed, 0xCD);
        host.Fill(bottom + shape.stackSize - shape.stackUsed, shape.stackUsed, 0x5A);
        // 52 words take 208 of the 256 bytes above sp. Each slot gets its own value, slot 3 for
        // instance 0x10000301, so a register taken from the wrong slot shows.
        for (uint32_t slot = 0; slot < 52; ++slot) {
            host.WriteU32(sp + 4 * slot, 0x10000001u + 0x100u * slot);
        }
        // Slot 9: EXC_RETURN on Cortex-M (bit 4 clear: FP registers saved).
        host.WriteU32(sp + 36, port.fpuFrame ? 0xFFFFFFEDu : 0xFFFFFFFDu);

        // Links run in ascending order; the zero in the last structure ends the chain.
        host.WriteU32(task + kernel::OFF_PNEXT, k + 1 < shape.tasks ? TaskAddress(k + 1) : 0);
        host.WriteU32(task + kernel::OFF_PSTACK, sp);
        host.WriteU32(task + kernel::OFF_TIMEOUT, static_cast<uint32_t>(k % 3 == 0 ? 10 : 0));
        host.WriteU8(task + kernel::OFF_STAT, static_cast<uint8_t>(k % 2 == 0 ? 0x00 : 0x0C));
        host.WriteU32(task + kernel::OFF_PRIORITY, static_cast<uint32_t>(100 + k));
        host.WriteU32(task + kernel::OFF_EVENTS, static_cast<uint32_t>(k));
        host.WriteU32(task + kernel::OFF_NAME, name);
        host.WriteU32(task + kernel::OFF_NUMACT, static_cast<uint32_t>(1000 + k));
        host.WriteU32(task + kernel::OFF_STACKSIZE, shape.stackSize);
        host.WriteU32(task + kernel::OFF_STACKBOT, bottom);
    }
    host.WriteU32(kGlobals + 0, TaskAddress(0));
    host.WriteU32(kGlobals + 4, TaskAddress(0));
    host.WriteU32(kGlobals + 8, TaskAddress(0));
    host.WriteU32(kGlobals + 12, 123456);
}

}  // namespace bench
