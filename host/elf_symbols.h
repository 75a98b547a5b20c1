// SPDX-License-Identifier: Apache-2.0
// The symbols of an ELF file's symbol tables, for names that the debug
// information lacks (labels written in assembly) or a file without any.
#ifndef VELTO_HOST_ELF_SYMBOLS_H
#define VELTO_HOST_ELF_SYMBOLS_H

#include <functional>
#include <map>
#include <string>

#include "host/elf_file.h"
#include "host/target.h"

namespace velto {

// Symbol name -> address and size.
using SymbolMap = std::map<std::string, Extent, std::less<>>;

// Adds to symbols every defined object, function and untyped symbol of elf
// whose name symbols lacks; of two with one name a global one wins over a
// file-local one. Mapping symbols ($a, $t, $d) are left out, and the Thumb
// bit of an Arm function symbol is not part of its address.
void AddElfSymbols(const ElfFile& elf, SymbolMap& symbols);

}  // namespace velto

#endif
