// SPDX-License-Identifier: Apache-2.0
// Registers of a Cortex-M or Cortex-M4F task from its saved frame, for
// kernels before the OS_Switch range. Their floating-point frame holds S0 to
// S15 and FPSCR only.
#include "regs/cortex_m_rows.h"

namespace {

const REGS_NAME_ROW CORTEX_M_LEGACY_ROWS[] = {
    REGS_CORTEX_M_CORE_ROWS,
    // Kernels with the extra stack words leave them above every frame.
    {"SP", ANSWER_SP_VERSION, nullptr, 0},
    REGS_CORTEX_M_CONTROL_ROWS,
    REGS_FPU_LOW_ROWS,
};

}  // namespace

// S16 to S31 fall to "not available" without a target read: no row names them.
int REGS_ReadCortexMLegacy(int taskIndex, uint32_t taskPc, FRAME_LAYOUT layout, int count,
                           uint8_t fpuFrame, const char* name, uint32_t* value, uint8_t* status) {
    return REGS_ReadCortexMRows(CORTEX_M_LEGACY_ROWS, REGS_RowCount(CORTEX_M_LEGACY_ROWS),
                                taskIndex, taskPc, layout, count, fpuFrame, name, value, status);
}
