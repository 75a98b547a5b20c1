// SPDX-License-Identifier: Apache-2.0
// A Velto kernel image in a benchmark host's memory: the kernel globals, a
// chain of task structures with names, and a stack per task with its fill
// pattern and a saved context frame; plus the layout that discovery finds
// for it, set straight into the plug-in's state.
#pragma once

#include <cstdint>

#include "bench/image_host.h"

namespace bench {

constexpr uint32_t kImageBase = 0x20000000;
constexpr std::size_t kImageSize = 0x80000;  // room for 100 tasks with 4 KiB stacks

struct PortCase {
    const char* name;
    uint32_t portId;
    uint32_t osVersion;
    bool fpuFrame;          // Cortex-M: the saved frame holds the FP registers
    const char* registers;  // what a debugger asks for, comma-separated
    int registerCount;
};

extern const PortCase kPortCases[];
extern const int kPortCaseCount;

struct KernelShape {
    int tasks = 8;
    uint32_t stackSize = 4096;
    uint32_t stackUsed = 1024;  // bytes at the top of each stack that are not fill
};

// Resets the plug-in, installs host, writes the kernel and sets the layout.
// Task ids are returned by TaskAddress.
void BuildKernel(ImageHost& host, const KernelShape& shape, const PortCase& port);
uint32_t TaskAddress(int k);

}  // namespace bench
