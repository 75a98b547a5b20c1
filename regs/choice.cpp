// SPDX-License-Identifier: Apache-2.0
// Which frame layout and which reader answer a task, by port, kernel version
// and kind of frame.
#include "plugin/state.h"
#include "regs/regs.h"

namespace {

constexpr uint32_t PortBit(uint32_t portId) {
    return portId < 32 ? 1u << portId : 0;
}

constexpr uint32_t CORTEX_M_PORTS = PortBit(PORT_CORTEX_M) | PortBit(PORT_CORTEX_M4F);
constexpr uint8_t ANY_FRAME = 0xFF;

struct LAYOUT_CHOICE {
    uint32_t ports;       // PortBit of every port the row serves
    uint32_t minVersion;  // rows of a port are ordered by falling threshold
    uint8_t fpuFrame;     // 0, 1 or ANY_FRAME
    FRAME_LAYOUT layout;
    int count;
};

const LAYOUT_CHOICE LAYOUT_CHOICES[] = {
    {CORTEX_M_PORTS, OS_VERSION_SWITCH_RANGE, 1, LAYOUT_CORTEX_M_FPU, LAYOUT_CORTEX_M_FPU_COUNT},
    {CORTEX_M_PORTS, OS_VERSION_SWITCH_RANGE, 0, LAYOUT_CORTEX_M, LAYOUT_CORTEX_M_COUNT},
    {CORTEX_M_PORTS, 0, 1, LAYOUT_CORTEX_M_FPU_EARLY, LAYOUT_CORTEX_M_FPU_EARLY_COUNT},
    // The basic frame of earlier kernels: the first 18 entries, which are
    // the names of LAYOUT_CORTEX_M.
    {CORTEX_M_PORTS, 0, 0, LAYOUT_CORTEX_M_FPU_EARLY, LAYOUT_CORTEX_M_COUNT},
    {PortBit(PORT_CORTEX_M3), OS_VERSION_ARM_FULL_FRAME, ANY_FRAME, LAYOUT_CORTEX_M3,
     LAYOUT_CORTEX_M3_COUNT},
    {PortBit(PORT_CORTEX_M3), 0, ANY_FRAME, LAYOUT_CORTEX_M3_EARLY, LAYOUT_CORTEX_M3_EARLY_COUNT},
    {PortBit(PORT_ARM), 0, ANY_FRAME, LAYOUT_ARM, LAYOUT_ARM_COUNT},
};

// The ports whose readers take no fpuFrame, in the shared call shape.
int ReadCortexM3Frame(int taskIndex, uint32_t taskPc, FRAME_LAYOUT layout, int count, uint8_t,
                      const char* name, uint32_t* value, uint8_t* status) {
    return REGS_ReadCortexM3(taskIndex, taskPc, layout, count, name, value, status);
}
int ReadArmFrame(int taskIndex, uint32_t taskPc, FRAME_LAYOUT layout, int count, uint8_t,
                 const char* name, uint32_t* value, uint8_t* status) {
    return REGS_ReadArm(taskIndex, taskPc, layout, count, name, value, status);
}

struct READER_CHOICE {
    uint32_t ports;
    uint32_t minVersion;
    FRAME_READER reader;
};

const READER_CHOICE READER_CHOICES[] = {
    {CORTEX_M_PORTS, OS_VERSION_SWITCH_RANGE, REGS_ReadCortexM},
    {CORTEX_M_PORTS, 0, REGS_ReadCortexMLegacy},
    {PortBit(PORT_CORTEX_M3), 0, ReadCortexM3Frame},
    {PortBit(PORT_ARM), 0, ReadArmFrame},
};

}  // namespace

int REGS_PortHasFpuFrames(uint32_t portId) {
    return (PortBit(portId) & CORTEX_M_PORTS) != 0;
}

int REGS_ChooseLayout(uint32_t portId, uint32_t osVersion, uint8_t fpuFrame, FRAME_LAYOUT* layout,
                      int* count) {
    if (layout == nullptr || count == nullptr) {
        return -1;
    }
    const uint8_t frame = fpuFrame != 0 ? 1 : 0;
    for (const LAYOUT_CHOICE& row : LAYOUT_CHOICES) {
        if ((row.ports & PortBit(portId)) != 0 && osVersion >= row.minVersion &&
            (row.fpuFrame == ANY_FRAME || row.fpuFrame == frame)) {
            *layout = row.layout;
            *count = row.count;
            return 0;
        }
    }
    return -1;
}

FRAME_READER REGS_ReaderFor(uint32_t portId, uint32_t osVersion) {
    for (const READER_CHOICE& row : READER_CHOICES) {
        if ((row.ports & PortBit(portId)) != 0 && osVersion >= row.minVersion) {
            return row.reader;
        }
    }
    return nullptr;
}
