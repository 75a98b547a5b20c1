// SPDX-License-Identifier: Apache-2.0
// The six context frames the kernel's task switch leaves on a task's stack,
// lowest address first. "CTRS" and "RES" only hold the places of frame words
// that are never reported as registers.
#include <cstddef>

#include "regs/regs.h"

#define REGS_CALLEE_SAVED "CTRS", "R4", "R5", "R6", "R7", "R8", "R9", "R10", "R11"
#define REGS_EXCEPTION_FRAME(psr) "R0", "R1", "R2", "R3", "R12", "R14", "PC", psr
#define REGS_S0_TO_S15                                                                             \
    "S0", "S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8", "S9", "S10", "S11", "S12", "S13", "S14", \
        "S15"
#define REGS_S16_TO_S31                                                                        \
    "S16", "S17", "S18", "S19", "S20", "S21", "S22", "S23", "S24", "S25", "S26", "S27", "S28", \
        "S29", "S30", "S31"

const char* const LAYOUT_ARM[LAYOUT_ARM_COUNT + 1] = {REGS_CALLEE_SAVED, "LR",
                                                      REGS_EXCEPTION_FRAME("CPSR"), nullptr};

const char* const LAYOUT_CORTEX_M3[LAYOUT_CORTEX_M3_COUNT + 1] = {
    REGS_CALLEE_SAVED, "LR", REGS_EXCEPTION_FRAME("XPSR"), nullptr};

const char* const LAYOUT_CORTEX_M3_EARLY[LAYOUT_CORTEX_M3_EARLY_COUNT + 1] = {
    REGS_CALLEE_SAVED, REGS_EXCEPTION_FRAME("XPSR"), nullptr};

const char* const LAYOUT_CORTEX_M[LAYOUT_CORTEX_M_COUNT + 1] = {
    REGS_CALLEE_SAVED, "LR", REGS_EXCEPTION_FRAME("XPSR"), nullptr};

const char* const LAYOUT_CORTEX_M_FPU[LAYOUT_CORTEX_M_FPU_COUNT + 1] = {
    REGS_CALLEE_SAVED, "LR",    REGS_S16_TO_S31, REGS_EXCEPTION_FRAME("XPSR"),
    REGS_S0_TO_S15,    "FPSCR", "RES",           nullptr};

const char* const LAYOUT_CORTEX_M_FPU_EARLY[LAYOUT_CORTEX_M_FPU_EARLY_COUNT + 1] = {
    REGS_CALLEE_SAVED, "LR", REGS_EXCEPTION_FRAME("XPSR"), REGS_S0_TO_S15, "FPSCR", "RES", nullptr};

// Every array above is filled exactly to its count plus the closing null.
static_assert(sizeof LAYOUT_CORTEX_M_FPU / sizeof LAYOUT_CORTEX_M_FPU[0] == 53);

int REGS_FindSlot(FRAME_LAYOUT layout, int count, const char* name) {
    if (layout == nullptr || name == nullptr) {
        return -1;
    }
    for (int slot = 0; slot < count && layout[slot] != nullptr; ++slot) {
        if (REGS_NameEquals(layout[slot], name)) {
            return slot;
        }
    }
    return -1;
}
