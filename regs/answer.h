// SPDX-License-Identifier: Apache-2.0
// The part the four frame readers share: a reader is a table from requested
// name to a kind of answer, and one evaluator turns a row into a value and a
// status byte.
#ifndef VELTO_REGS_ANSWER_H
#define VELTO_REGS_ANSWER_H

#include <cstdint>

#include "plugin/state.h"
#include "regs/regs.h"

enum REGS_ANSWER_KIND {
    ANSWER_NONE,             // not available; the target is not read
    ANSWER_SLOT,             // the word of slot `slot`, or of the requested name when null
    ANSWER_FPU_SLOT,         // as ANSWER_SLOT in a floating-point frame, else ANSWER_NONE
    ANSWER_CONSTANT,         // `constant`
    ANSWER_SP,               // pStack + 4 * count
    ANSWER_SP_VERSION,       // ANSWER_SP, 8 more from the kernel version with the LR slot on
    ANSWER_SP_SWITCH,        // ANSWER_SP, 8 more while the task sits in the switch code
    ANSWER_PC_SWITCH,        // outside the switch code taskPc, inside the saved R14
    ANSWER_PC_SWITCH_THUMB,  // as ANSWER_PC_SWITCH, the saved R14 with bit 0 cleared
    ANSWER_PC_FULL_ARM,      // the saved PC with bit 0 cleared, minus 4
    ANSWER_TASK_PC,          // taskPc as saved
    ANSWER_TASK_PC_THUMB,    // taskPc with bit 0 cleared
    ANSWER_CPSR_SHORT_ARM,   // System mode, Thumb bit from bit 0 of taskPc
};

struct REGS_NAME_ROW {
    const char* name;
    REGS_ANSWER_KIND kind;
    const char* slot;  // ANSWER_SLOT / ANSWER_FPU_SLOT: the slot's name, null for the request's
    uint32_t constant;
};

// What a reader knows about the frame it answers from.
struct REGS_FRAME {
    const TASK_INFO* record;
    uint32_t taskPc;
    FRAME_LAYOUT layout;
    int count;  // words of the frame; slot searches and SP use it
    uint8_t fpuFrame;
    int outsideSwitch;  // TARGET_TestSwitchPc as the reader takes it
};

// The record at taskIndex of the snapshot, or null.
const TASK_INFO* REGS_TaskRecord(int taskIndex);

// First row of rows (rowCount of them) whose name equals name, or null.
const REGS_NAME_ROW* REGS_FindRow(const REGS_NAME_ROW* rows, int rowCount, const char* name);

// Answers name by row (null: not available) and stores the result: *value
// always, *status when not null. Returns 0.
int REGS_Answer(const REGS_FRAME* frame, const REGS_NAME_ROW* row, const char* name,
                uint32_t* value, uint8_t* status);

template <int N>
constexpr int REGS_RowCount(const REGS_NAME_ROW (&)[N]) {
    return N;
}

// Bit 0 of a code address cleared; 0xFFFFFFFF stays as it is.
uint32_t REGS_ClearThumbBit(uint32_t address);

#endif
