// SPDX-License-Identifier: Apache-2.0
// Registers of an ARM task from its saved frame: the full frame of a task
// switched out at the after-interrupt switch point, else the short frame of a
// task that called the scheduler.
#include "discovery/discovery.h"
#include "regs/answer.h"

namespace {

// Compared first, in either frame.
const REGS_NAME_ROW ARM_COMMON_ROWS[] = {
    {"SP", ANSWER_SP, nullptr, 0},    {"R13", ANSWER_SP, nullptr, 0},
    {"R4", ANSWER_SLOT, nullptr, 0},  {"R5", ANSWER_SLOT, nullptr, 0},
    {"R6", ANSWER_SLOT, nullptr, 0},  {"R7", ANSWER_SLOT, nullptr, 0},
    {"R8", ANSWER_SLOT, nullptr, 0},  {"R9", ANSWER_SLOT, nullptr, 0},
    {"R10", ANSWER_SLOT, nullptr, 0}, {"R11", ANSWER_SLOT, nullptr, 0},
};

// "LR" always means R14; the frame's "LR" slot holds the switch point.
const REGS_NAME_ROW ARM_FULL_ROWS[] = {
    {"PC", ANSWER_PC_FULL_ARM, nullptr, 0}, {"R0", ANSWER_SLOT, nullptr, 0},
    {"R1", ANSWER_SLOT, nullptr, 0},        {"R2", ANSWER_SLOT, nullptr, 0},
    {"R3", ANSWER_SLOT, nullptr, 0},        {"R12", ANSWER_SLOT, nullptr, 0},
    {"CPSR", ANSWER_SLOT, nullptr, 0},      {"LR", ANSWER_SLOT, "R14", 0},
    {"R14", ANSWER_SLOT, "R14", 0},
};

// The short frame's "LR" slot is the resume address; R0 to R3 and R12 were
// not saved.
const REGS_NAME_ROW ARM_SHORT_ROWS[] = {
    {"CPSR", ANSWER_CPSR_SHORT_ARM, nullptr, 0},
    {"PC", ANSWER_TASK_PC_THUMB, nullptr, 0},
    {"R14", ANSWER_TASK_PC, nullptr, 0},
    {"LR", ANSWER_TASK_PC, nullptr, 0},
};

}  // namespace

int REGS_ReadArm(int taskIndex, uint32_t taskPc, FRAME_LAYOUT layout, int count, const char* name,
                 uint32_t* value, uint8_t* status) {
    const TASK_INFO* record = REGS_TaskRecord(taskIndex);
    if (value == nullptr || record == nullptr) {
        return -1;
    }
    const int fullFrame = TARGET_TestSwitchPc(REGS_ClearThumbBit(taskPc));
    const REGS_FRAME frame = {
        record, taskPc, layout, fullFrame != 0 ? count : LAYOUT_ARM_SHORT_COUNT, 0, fullFrame};
    const REGS_NAME_ROW* row = REGS_FindRow(ARM_COMMON_ROWS, REGS_RowCount(ARM_COMMON_ROWS), name);
    if (row == nullptr) {
        row = fullFrame != 0 ? REGS_FindRow(ARM_FULL_ROWS, REGS_RowCount(ARM_FULL_ROWS), name)
                             : REGS_FindRow(ARM_SHORT_ROWS, REGS_RowCount(ARM_SHORT_ROWS), name);
    }
    return REGS_Answer(&frame, row, name, value, status);
}
