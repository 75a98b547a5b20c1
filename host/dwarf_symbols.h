// SPDX-License-Identifier: Apache-2.0
// Symbols and types of a target program, from its DWARF debug information
// (DWARF 2 to 5, type units included) and its ELF symbol table.
//
// Everything is indexed when the file is opened, so look-ups need no libdw
// handle afterwards:
// - globals: variables with a location (the defining DIE, which may carry
//   its name only through DW_AT_specification), then functions, then ELF
//   symbols that the debug information lacks (labels written in assembly);
// - types: typedefs, structure/union tags and base types by name. A typedef
//   is followed through typedef and qualifier chains; a declaration-only
//   structure is resolved to its definition by tag, wherever it lies.
#ifndef VELTO_HOST_DWARF_SYMBOLS_H
#define VELTO_HOST_DWARF_SYMBOLS_H

#include <map>
#include <memory>
#include <string>

#include "host/elf_file.h"
#include "host/elf_symbols.h"
#include "host/result.h"
#include "host/target.h"

namespace velto {

class DwarfSymbols final : public SymbolSource {
  public:
    // Indexes elf. A file without debug information gives the ELF symbols
    // only (HasDebugInfo() false); damaged debug information is an error.
    static Result<std::unique_ptr<DwarfSymbols>> Load(const ElfFile& elf);

    std::optional<Extent> Global(std::string_view name) const override;
    std::optional<Extent> Member(std::string_view type, std::string_view member) const override;
    std::optional<uint32_t> TypeSize(std::string_view type) const override;

    bool HasDebugInfo() const { return hasDebugInfo_; }

    // Index entries, public for the loader in the .cpp file.
    struct Type {
        uint32_t size = 0;
        bool hasSize = false;
        std::map<std::string, Extent, std::less<>> members;
    };
    struct Alias {
        std::string tag;  // a declaration-only structure: its definition by tag
    };

  private:
    friend struct DwarfIndexer;

    bool hasDebugInfo_ = false;
    SymbolMap globals_;
    std::map<std::string, Type, std::less<>> types_;     // resolved names
    std::map<std::string, Alias, std::less<>> aliases_;  // typedef -> tag

    const Type* FindType(std::string_view name) const;
};

}  // namespace velto

#endif
