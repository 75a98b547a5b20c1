// SPDX-License-Identifier: Apache-2.0
// Registers of a Cortex-M or Cortex-M4F task from its saved frame, for
// kernels that switch inside OS_Switch .. OS_Switch_End.
#include "discovery/discovery.h"
#include "regs/cortex_m_rows.h"

namespace {

const REGS_NAME_ROW CORTEX_M_ROWS[] = {
    REGS_CORTEX_M_CORE_ROWS,
    // No alignment word above the frame is assumed; a task inside the switch
    // code has two more words on its stack.
    {"SP", ANSWER_SP_SWITCH, nullptr, 0},
    REGS_CORTEX_M_CONTROL_ROWS,
    REGS_FPU_LOW_ROWS,
    REGS_FPU_ROW(16),
    REGS_FPU_ROW(17),
    REGS_FPU_ROW(18),
    REGS_FPU_ROW(19),
    REGS_FPU_ROW(20),
    REGS_FPU_ROW(21),
    REGS_FPU_ROW(22),
    REGS_FPU_ROW(23),
    REGS_FPU_ROW(24),
    REGS_FPU_ROW(25),
    REGS_FPU_ROW(26),
    REGS_FPU_ROW(27),
    REGS_FPU_ROW(28),
    REGS_FPU_ROW(29),
    REGS_FPU_ROW(30),
    REGS_FPU_ROW(31),
};

}  // namespace

int REGS_ReadCortexMRows(const REGS_NAME_ROW* rows, int rowCount, int taskIndex, uint32_t taskPc,
                         FRAME_LAYOUT layout, int count, uint8_t fpuFrame, const char* name,
                         uint32_t* value, uint8_t* status) {
    const TASK_INFO* record = REGS_TaskRecord(taskIndex);
    if (value == nullptr || record == nullptr) {
        return -1;
    }
    const REGS_FRAME frame = {record, taskPc, layout, count, fpuFrame, TARGET_TestSwitchPc(taskPc)};
    return REGS_Answer(&frame, REGS_FindRow(rows, rowCount, name), name, value, status);
}

int REGS_ReadCortexM(int taskIndex, uint32_t taskPc, FRAME_LAYOUT layout, int count,
                     uint8_t fpuFrame, const char* name, uint32_t* value, uint8_t* status) {
    return REGS_ReadCortexMRows(CORTEX_M_ROWS, REGS_RowCount(CORTEX_M_ROWS), taskIndex, taskPc,
                                layout, count, fpuFrame, name, value, status);
}
