// A pc in words: the functions (inlined ones included) and source lines at
// it, from the program's DWARF, else from its symbol table.
#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <cstdlib>

#include "host/fault/unwind_detail.h"

namespace velto::fault {
namespace {

std::optional<std::string> DieName(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    const char* name = nullptr;
    if (dwarf_attr_integrate(die, DW_AT_name, &attr) != nullptr) {
        name = dwarf_formstring(&attr);
    }
    if (name == nullptr && dwarf_attr_integrate(die, DW_AT_linkage_name, &attr) != nullptr) {
        name = dwarf_formstring(&attr);
    }
    return name != nullptr ? std::optional<std::string>(name) : std::nullopt;
}

// The file and line an inlined call was made from.
void CallSite(Dwarf_Die* cu, Dwarf_Die* inlined, Frame& caller) {
    Dwarf_Attribute attr;
    Dwarf_Word value = 0;
    if (dwarf_attr(inlined, DW_AT_call_line, &attr) != nullptr &&
        dwarf_formudata(&attr, &value) == 0) {
        caller.line = static_cast<uint32_t>(value);
    }
    Dwarf_Files* files = nullptr;
    size_t count = 0;
    if (dwarf_attr(inlined, DW_AT_call_file, &attr) != nullptr &&
        dwarf_formudata(&attr, &value) == 0 && dwarf_getsrcfiles(cu, &files, &count) == 0 &&
        value < count) {
        if (const char* name = dwarf_filesrc(files, value, nullptr, nullptr)) {
            caller.file = name;
        }
    }
}

}  // namespace

Unwinder::Impl::~Impl() {
    if (dwfl != nullptr) {
        dwfl_end(dwfl);
    }
}

const FunctionSymbol* Unwinder::Impl::SymbolAt(uint32_t address) const {
    auto it = std::upper_bound(functions.begin(), functions.end(), address,
                               [](uint32_t a, const FunctionSymbol& s) { return a < s.address; });
    while (it != functions.begin()) {
        --it;
        if (address < uint64_t{it->address} + std::max<uint32_t>(it->size, 1)) {
            return &*it;
        }
        if (it->size != 0 && address - it->address > 0x100000) {
            break;
        }
    }
    return nullptr;
}

std::vector<Frame> Unwinder::Describe(uint32_t pc, bool activation) const {
    pc &= ~1u;
    const uint32_t lookup = activation || pc == 0 ? pc : pc - 1;
    Frame innermost;
    innermost.pc = pc;
    std::vector<Frame> frames;
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu =
        impl_->module != nullptr ? dwfl_module_addrdie(impl_->module, lookup, &bias) : nullptr;
    if (Dwfl_Line* line =
            impl_->module != nullptr ? dwfl_module_getsrc(impl_->module, lookup) : nullptr) {
        int number = 0;
        if (const char* file = dwfl_lineinfo(line, nullptr, &number, nullptr, nullptr, nullptr)) {
            innermost.file = file;
            if (number > 0) {
                innermost.line = static_cast<uint32_t>(number);
            }
        }
    }
    Dwarf_Die* scopes = nullptr;
    const int count = cu != nullptr ? dwarf_getscopes(cu, lookup - bias, &scopes) : 0;
    Frame current = innermost;
    for (int i = 0; i < count; ++i) {
        const int tag = dwarf_tag(&scopes[i]);
        if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) {
            continue;
        }
        current.function = DieName(&scopes[i]);
        if (tag == DW_TAG_inlined_subroutine) {
            current.inlined = true;
            frames.push_back(current);
            Frame caller;
            caller.pc = pc;
            CallSite(cu, &scopes[i], caller);
            current = caller;
            continue;
        }
        frames.push_back(current);
        break;
    }
    std::free(scopes);
    if (frames.empty()) {
        if (const FunctionSymbol* symbol = impl_->SymbolAt(lookup)) {
            innermost.function = symbol->name;
        }
        frames.push_back(innermost);
    }
    return frames;
}

}  // namespace velto::fault
