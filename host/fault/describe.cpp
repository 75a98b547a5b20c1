// SPDX-License-Identifier: Apache-2.0
// A pc in words: the functions (inlined ones included) and source lines at
// it, from the program's DWARF, else from its symbol table.
#include <dwarf.h>
#include <elfutils/libdw.h>

#include <algorithm>
#include <cstdlib>

#include "host/fault/unwind_detail.h"

namespace velto::fault {
namespace {

// Calls inlined into each other at one pc, at most (a bound on damaged
// debug information).
constexpr size_t kMaxInlined = 32;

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

// The source line of address: the line table's last row at or before the
// address; by the statement rule, as gdb finds it, of the rows at that
// row's address the one that begins a statement, if any (compilers add
// rows that do not, for the same instruction, which gdb passes over).
void SourceLine(Dwarf_Die* cu, Dwarf_Addr address, Unwinder::LineOf rule, Frame& frame) {
    Dwarf_Lines* lines = nullptr;
    size_t count = 0;
    if (dwarf_getsrclines(cu, &lines, &count) != 0 || count == 0) {
        return;
    }
    const auto addressOf = [&](size_t i) {
        Dwarf_Addr at = 0;
        dwarf_lineaddr(dwarf_onesrcline(lines, i), &at);
        return at;
    };
    // The rows are sorted by address: the last one at or before address.
    size_t low = 0;
    size_t high = count;
    while (low < high) {
        const size_t mid = low + (high - low) / 2;
        if (addressOf(mid) <= address) {
            low = mid + 1;
        } else {
            high = mid;
        }
    }
    if (low == 0) {
        return;
    }
    const size_t last = low - 1;
    bool end = false;
    if (dwarf_lineendsequence(dwarf_onesrcline(lines, last), &end) == 0 && end) {
        return;  // past the end of a sequence: no line
    }
    size_t best = last;
    for (size_t i = last + 1;
         rule == Unwinder::LineOf::kStatement && i-- > 0 && addressOf(i) == addressOf(last);) {
        bool statement = false;
        if (dwarf_linebeginstatement(dwarf_onesrcline(lines, i), &statement) == 0 && statement) {
            best = i;
            break;
        }
    }
    Dwarf_Line* line = dwarf_onesrcline(lines, best);
    int number = 0;
    if (const char* file = dwarf_linesrc(line, nullptr, nullptr)) {
        frame.file = file;
    }
    if (dwarf_lineno(line, &number) == 0 && number > 0) {
        frame.line = static_cast<uint32_t>(number);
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

std::vector<Frame> Unwinder::Describe(uint32_t pc, bool activation, LineOf rule) const {
    pc &= ~1u;
    const uint32_t lookup = activation || pc == 0 ? pc : pc - 1;
    Frame innermost;
    innermost.pc = pc;
    std::vector<Frame> frames;
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu =
        impl_->module != nullptr ? dwfl_module_addrdie(impl_->module, lookup, &bias) : nullptr;
    if (cu != nullptr) {
        SourceLine(cu, lookup - bias, rule, innermost);
    }
    // The scopes at the pc, innermost first: an inlined call's scopes end at
    // its inlined function's own definition, so the function it was inlined
    // into comes from the scopes around the inlined instance itself.
    Dwarf_Die* scopes = nullptr;
    int count = cu != nullptr ? dwarf_getscopes(cu, lookup - bias, &scopes) : 0;
    Frame current = innermost;
    for (int i = 0; i < count && frames.size() < kMaxInlined;) {
        const int tag = dwarf_tag(&scopes[i]);
        if (tag != DW_TAG_subprogram && tag != DW_TAG_inlined_subroutine) {
            ++i;
            continue;
        }
        current.function = DieName(&scopes[i]);
        if (tag == DW_TAG_subprogram) {
            frames.push_back(current);
            break;
        }
        current.inlined = true;
        frames.push_back(current);
        Frame caller;
        caller.pc = pc;
        CallSite(cu, &scopes[i], caller);
        current = caller;
        Dwarf_Die inlined = scopes[i];
        std::free(scopes);
        scopes = nullptr;
        // [0] is the inlined instance itself.
        count = dwarf_getscopes_die(&inlined, &scopes);
        i = 1;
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
