// SPDX-License-Identifier: Apache-2.0
#include "host/elf_symbols.h"

#include <gelf.h>

#include <algorithm>

namespace velto {

// Walks the symbol tables through libelf and files each usable symbol under its name. Global and
// weak symbols go straight into the caller's map, while local ones wait in a map of their own
// until every table has been read. Merging them last lets a global win even when a local of that
// name comes first. Entries already in the caller's map are never replaced.
void AddElfSymbols(const ElfFile& elf, SymbolMap& symbols) {
    const bool arm = elf.Machine() == EM_ARM;
    SymbolMap locals;
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.Handle(), scn)) != nullptr) {
        GElf_Shdr shdr;
        if (gelf_getshdr(scn, &shdr) == nullptr || shdr.sh_type != SHT_SYMTAB ||
            shdr.sh_entsize == 0) {
            continue;
        }
        Elf_Data* data = elf_getdata(scn, nullptr);
        if (data == nullptr) {
            continue;
        }
        const size_t count = shdr.sh_size / shdr.sh_entsize;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr) {
                break;
            }
            const int type = GELF_ST_TYPE(sym.st_info);
            if (sym.st_shndx == SHN_UNDEF ||
                (type != STT_OBJECT && type != STT_FUNC && type != STT_NOTYPE)) {
                continue;
            }
            const char* name = elf_strptr(elf.Handle(), shdr.sh_link, sym.st_name);
            // The '$' test drops every name that begins with it, not just the mapping symbols.
            if (name == nullptr || *name == '\0' || *name == '$' || symbols.contains(name)) {
                continue;
            }
            uint64_t value = sym.st_value;
            if (arm && type == STT_FUNC) {
                // A Thumb function with value 0x8001 starts at 0x8000; untyped symbols keep their
                // value as it is.
                value &= ~uint64_t{1};
            }
            if (value > UINT32_MAX) {
                continue;
            }
            // The address is known to fit by now; a larger size is capped, not wrapped.
            const Extent extent{static_cast<uint32_t>(value),
                                static_cast<uint32_t>(std::min<uint64_t>(sym.st_size, UINT32_MAX))};
            if (GELF_ST_BIND(sym.st_info) == STB_LOCAL) {
                locals.try_emplace(name, extent);
            } else {
                symbols.try_emplace(name, extent);
            }
        }
    }
    for (auto& [name, extent] : locals) {
        symbols.try_emplace(name, extent);
    }
}

}  // namespace velto
