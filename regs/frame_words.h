// SPDX-License-Identifier: Apache-2.0
// The sizes, in words, of the context frames the kernel's task switch leaves
// on a task's stack (the layouts themselves are in regs/layouts.cpp): one
// set of numbers for the plug-in's frame readers and for hosts that fetch a
// suspended task's frame ahead of its registers. Header-only, so that a host
// need not link the plug-in's objects.
#ifndef VELTO_REGS_FRAME_WORDS_H
#define VELTO_REGS_FRAME_WORDS_H

constexpr int LAYOUT_ARM_COUNT = 18;
constexpr int LAYOUT_CORTEX_M3_COUNT = 18;
constexpr int LAYOUT_CORTEX_M3_EARLY_COUNT = 17;
constexpr int LAYOUT_CORTEX_M_COUNT = 18;
constexpr int LAYOUT_CORTEX_M_FPU_COUNT = 52;
constexpr int LAYOUT_CORTEX_M_FPU_EARLY_COUNT = 36;

// An ARM task that called the scheduler saved only the first words of the
// ARM layout: its control word, R4 to R11 and its resume address.
constexpr int LAYOUT_ARM_SHORT_COUNT = 10;

#endif
