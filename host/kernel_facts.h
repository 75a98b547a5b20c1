// SPDX-License-Identifier: Apache-2.0
// What the awareness can learn about the kernel of a program and a target,
// as text for a user who asks why the tasks look as they do: the kernel
// symbols the program has (and which it lacks), the CPU port and kernel
// version they tell, and the task structure's layout.
#ifndef VELTO_HOST_KERNEL_FACTS_H
#define VELTO_HOST_KERNEL_FACTS_H

#include <string>

#include "host/memory_source.h"
#include "host/target.h"

namespace velto {

// Lines ending in '\n'. The version is read from memory (a failed read
// says so).
std::string KernelFacts(const SymbolSource& symbols, MemorySource& memory);

}  // namespace velto

#endif
