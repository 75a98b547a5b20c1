// SPDX-License-Identifier: Apache-2.0
// The name table the two Cortex-M and Cortex-M4F readers share, apart from
// "SP" and the floating-point names, in which they differ.
#ifndef VELTO_REGS_CORTEX_M_ROWS_H
#define VELTO_REGS_CORTEX_M_ROWS_H

#include "regs/answer.h"

#define REGS_CORTEX_M_CORE_ROWS                                               \
    {"R0", ANSWER_SLOT, nullptr, 0}, {"R1", ANSWER_SLOT, nullptr, 0},         \
        {"R2", ANSWER_SLOT, nullptr, 0}, {"R3", ANSWER_SLOT, nullptr, 0},     \
        {"R4", ANSWER_SLOT, nullptr, 0}, {"R5", ANSWER_SLOT, nullptr, 0},     \
        {"R6", ANSWER_SLOT, nullptr, 0}, {"R7", ANSWER_SLOT, nullptr, 0},     \
        {"R8", ANSWER_SLOT, nullptr, 0}, {"R9", ANSWER_SLOT, nullptr, 0},     \
        {"R10", ANSWER_SLOT, nullptr, 0}, {"R11", ANSWER_SLOT, nullptr, 0}, { \
        "R12", ANSWER_SLOT, nullptr, 0                                        \
    }

// "LR" means R14; the frame's own "LR" slot (the exception-return value) is
// never reported. Inside the switch code PC is R14 exactly as stored.
#define REGS_CORTEX_M_CONTROL_ROWS                                              \
    {"R14", ANSWER_SLOT, "R14", 0}, {"LR", ANSWER_SLOT, "R14", 0},              \
        {"PC", ANSWER_PC_SWITCH, nullptr, 0}, {"XPSR", ANSWER_SLOT, "XPSR", 0}, \
        {"CPSR", ANSWER_SLOT, "XPSR", 0}, {"PSR", ANSWER_SLOT, "XPSR", 0}, {    \
        "CONTROL", ANSWER_CONSTANT, nullptr, 2                                  \
    }

#define REGS_FPU_ROW(n) \
    { "S" #n, ANSWER_FPU_SLOT, nullptr, 0 }
// S0 to S15 and FPSCR, which both floating-point frames hold.
#define REGS_FPU_LOW_ROWS                                                                         \
    REGS_FPU_ROW(0), REGS_FPU_ROW(1), REGS_FPU_ROW(2), REGS_FPU_ROW(3), REGS_FPU_ROW(4),          \
        REGS_FPU_ROW(5), REGS_FPU_ROW(6), REGS_FPU_ROW(7), REGS_FPU_ROW(8), REGS_FPU_ROW(9),      \
        REGS_FPU_ROW(10), REGS_FPU_ROW(11), REGS_FPU_ROW(12), REGS_FPU_ROW(13), REGS_FPU_ROW(14), \
        REGS_FPU_ROW(15), {                                                                       \
        "FPSCR", ANSWER_FPU_SLOT, nullptr, 0                                                      \
    }

// Answers one name of a Cortex-M task from rows.
int REGS_ReadCortexMRows(const REGS_NAME_ROW* rows, int rowCount, int taskIndex, uint32_t taskPc,
                         FRAME_LAYOUT layout, int count, uint8_t fpuFrame, const char* name,
                         uint32_t* value, uint8_t* status);

#endif
