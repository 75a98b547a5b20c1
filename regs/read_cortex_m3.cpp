// SPDX-License-Identifier: Apache-2.0
// Registers of a Cortex-M3 task from its saved frame.
#include "discovery/discovery.h"
#include "regs/answer.h"

namespace {

// Answers one register name of a Cortex-M3 task from a fixed table whose rows say where each value
// comes from: a frame slot, a rule for SP or PC, or a constant. The reader gathers the task's
// record, PC and layout into a REGS_FRAME, looks the name up and leaves value and status to
// REGS_Answer.
const REGS_NAME_ROW CORTEX_M3_ROWS[] = {
    {"R0", ANSWER_SLOT, nullptr, 0},
    {"R1", ANSWER_SLOT, nullptr, 0},
    {"R2", ANSWER_SLOT, nullptr, 0},
    {"R3", ANSWER_SLOT, nullptr, 0},
    {"R4", ANSWER_SLOT, nullptr, 0},
    {"R5", ANSWER_SLOT, nullptr, 0},
    {"R6", ANSWER_SLOT, nullptr, 0},
    {"R7", ANSWER_SLOT, nullptr, 0},
    {"R8", ANSWER_SLOT, nullptr, 0},
    {"R9", ANSWER_SLOT, nullptr, 0},
    {"R10", ANSWER_SLOT, nullptr, 0},
    {"R11", ANSWER_SLOT, nullptr, 0},
    {"R12", ANSWER_SLOT, nullptr, 0},
    {"SP", ANSWER_SP_VERSION, nullptr, 0},
    {"R13", ANSWER_SP_VERSION, nullptr, 0},
    // "LR" means R14; the frame's own "LR" slot is never reported.
    {"R14", ANSWER_SLOT, "R14", 0},
    {"LR", ANSWER_SLOT, "R14", 0},
    {"PC", ANSWER_PC_SWITCH_THUMB, nullptr, 0},
    {"XPSR", ANSWER_SLOT, "XPSR", 0},
    {"PSR", ANSWER_SLOT, "XPSR", 0},
    {"CPSR", ANSWER_SLOT, "XPSR", 0},
    // Thread mode on the process stack, privileged.
    {"CONTROL", ANSWER_CONSTANT, nullptr, 2},
};

}  // namespace

int REGS_ReadCortexM3(int taskIndex, uint32_t taskPc, FRAME_LAYOUT layout, int count,
                      const char* name, uint32_t* value, uint8_t* status) {
    const TASK_INFO* record = REGS_TaskRecord(taskIndex);
    if (value == nullptr || record == nullptr) {
        return -1;
    }
    // The 0 stands in the fpuFrame place, since a Cortex-M3 has no floating-point unit and this
    // reader takes no such argument.
    const REGS_FRAME frame = {record, taskPc, layout, count, 0, TARGET_TestSwitchPc(taskPc)};
    // A name without a row, such as "S0", gives a null row, which goes on to REGS_Answer rather
    // than ending in -1 here.
    const REGS_NAME_ROW* row = REGS_FindRow(CORTEX_M3_ROWS, REGS_RowCount(CORTEX_M3_ROWS), name);
    return REGS_Answer(&frame, row, name, value, status);
}
