// SPDX-License-Identifier: Apache-2.0
// The unwinder's libdw state, shared by unwind.cpp and describe.cpp.
#ifndef VELTO_HOST_FAULT_UNWIND_DETAIL_H
#define VELTO_HOST_FAULT_UNWIND_DETAIL_H

#include <elfutils/libdwfl.h>

#include <string>
#include <vector>

#include "host/fault/unwind.h"

namespace velto::fault {

// A function (or object) symbol of the ELF symbol table (Thumb bit cleared).
struct FunctionSymbol {
    uint32_t address = 0;
    uint32_t size = 0;
    std::string name;
};

struct Unwinder::Impl {
    Dwfl* dwfl = nullptr;
    Dwfl_Module* module = nullptr;
    bool mProfile = false;
    std::vector<FunctionSymbol> functions;  // by address

    // One unwind at a time: what the thread callbacks read.
    MemorySource* memory = nullptr;
    const CoreRegisters* initial = nullptr;
    size_t reads = 0;
    bool linkFailed = false;

    ~Impl();
    // The innermost function symbol containing address (mapping symbols
    // such as $t, $a and $d are never function symbols).
    const FunctionSymbol* SymbolAt(uint32_t address) const;
};

}  // namespace velto::fault

#endif
