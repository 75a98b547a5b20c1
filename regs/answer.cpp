// SPDX-License-Identifier: Apache-2.0
// Evaluation of a reader's table row into a register value and status.
#include "regs/answer.h"

namespace {

// Turns a requested register name into a value and a status byte. REGS_TaskRecord supplies the
// snapshot record, REGS_FindRow the table row, and REGS_Answer evaluates that row against the
// frame. Some kinds read a saved word from the target's stack, others compute from the frame's
// fields alone. Failure travels in the status byte with value 0, not in the return code.
constexpr uint32_t EXTRA_STACK_WORDS_BYTES = 8;

struct RESULT {
    uint32_t value;
    uint8_t status;
};

RESULT Available(uint32_t value) {
    return {value, REGS_STATUS_AVAILABLE};
}
RESULT Unavailable() {
    return {0, REGS_STATUS_UNAVAILABLE};
}

RESULT ReadWord(const REGS_FRAME* frame, const char* slotName) {
    uint32_t word = 0;
    if (REGS_ReadSlot(frame->record->pStack, frame->layout, frame->count, slotName, &word) != 0) {
        return Unavailable();
    }
    return Available(word);
}

// The address just past the saved words, 4 bytes each: pStack 0x20001000 with 17 words gives
// 0x20001044.
uint32_t FrameTop(const REGS_FRAME* frame) {
    return frame->record->pStack + 4u * static_cast<uint32_t>(frame->count);
}

RESULT Evaluate(const REGS_FRAME* frame, const REGS_NAME_ROW* row, const char* name) {
    const char* slotName = row->slot != nullptr ? row->slot : name;
    switch (row->kind) {
        case ANSWER_NONE:
            return Unavailable();
        case ANSWER_SLOT:
            return ReadWord(frame, slotName);
        case ANSWER_FPU_SLOT:
            return frame->fpuFrame != 0 ? ReadWord(frame, slotName) : Unavailable();
        case ANSWER_CONSTANT:
            return Available(row->constant);
        case ANSWER_SP:
            return Available(FrameTop(frame));
        case ANSWER_SP_VERSION:
            // For a frame top of 0x1040, version 38801 yields 0x1040 and 38802 yields 0x1048.
            return Available(FrameTop(frame) + (pluginState.osVersion >= OS_VERSION_ARM_FULL_FRAME
                                                    ? EXTRA_STACK_WORDS_BYTES
                                                    : 0));
        case ANSWER_SP_SWITCH:
            // Zero in outsideSwitch means the task sits inside the switch code, which is when the
            // 8 bytes are added.
            return Available(FrameTop(frame) +
                             (frame->outsideSwitch == 0 ? EXTRA_STACK_WORDS_BYTES : 0));
        case ANSWER_PC_SWITCH:
            return frame->outsideSwitch != 0 ? Available(frame->taskPc) : ReadWord(frame, "R14");
        case ANSWER_PC_SWITCH_THUMB: {
            if (frame->outsideSwitch != 0) {
                return Available(frame->taskPc);
            }
            RESULT r14 = ReadWord(frame, "R14");
            // Only a word really read is adjusted; a failed read keeps its value 0.
            if (r14.status == REGS_STATUS_AVAILABLE) {
                r14.value = REGS_ClearThumbBit(r14.value);
            }
            return r14;
        }
        case ANSWER_PC_FULL_ARM: {
            RESULT pc = ReadWord(frame, "PC");
            if (pc.status == REGS_STATUS_AVAILABLE) {
                // A saved 0x8005 becomes 0x8004, then 0x8000. Without the status check, a failed
                // read would yield 0xFFFFFFFC.
                pc.value = REGS_ClearThumbBit(pc.value) - 4u;
            }
            return pc;
        }
        case ANSWER_TASK_PC:
            return Available(frame->taskPc);
        case ANSWER_TASK_PC_THUMB:
            return Available(REGS_ClearThumbBit(frame->taskPc));
        // 0x3F is 0x1F plus the T bit, 0x20: taskPc 0x8001 gives 0x3F, 0x8000 gives 0x1F.
        case ANSWER_CPSR_SHORT_ARM:
            // System mode; the Thumb bit follows the resume address.
            return Available((frame->taskPc & 1u) != 0 ? 0x3Fu : 0x1Fu);
    }
    return Unavailable();
}

}  // namespace

uint32_t REGS_ClearThumbBit(uint32_t address) {
    // All ones is exempt because masking would turn it into 0xFFFFFFFE.
    return address == 0xFFFFFFFFu ? address : (address & ~1u);
}

const TASK_INFO* REGS_TaskRecord(int taskIndex) {
    // The TASKS_MAX test keeps the index inside the array even if taskCount were larger.
    if (taskIndex < 0 || taskIndex >= pluginState.taskCount || taskIndex >= TASKS_MAX) {
        return nullptr;
    }
    return pluginState.tasks[taskIndex];
}

const REGS_NAME_ROW* REGS_FindRow(const REGS_NAME_ROW* rows, int rowCount, const char* name) {
    // The first match wins, so row order matters when names repeat.
    for (int i = 0; i < rowCount; ++i) {
        if (REGS_NameEquals(rows[i].name, name)) {
            return &rows[i];
        }
    }
    return nullptr;
}

int REGS_Answer(const REGS_FRAME* frame, const REGS_NAME_ROW* row, const char* name,
                uint32_t* value, uint8_t* status) {
    const RESULT result = row != nullptr ? Evaluate(frame, row, name) : Unavailable();
    *value = result.value;
    if (status != nullptr) {
        *status = result.status;
    }
    return 0;
}
