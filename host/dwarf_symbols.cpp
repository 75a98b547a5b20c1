// SPDX-License-Identifier: Apache-2.0
#include "host/dwarf_symbols.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <gelf.h>

#include <set>

#include "host/elf_symbols.h"

namespace velto {
namespace {

// Turns a program's DWARF tree into name maps that answer questions about addresses, members and
// sizes. Load opens the ELF file with libdw and hands each unit to DwarfIndexer, which sorts the
// unit's direct children by tag and fills globals_, types_ and aliases_ through the helpers; ELF
// symbols are added last. A type name keeps its first full description, while an external variable
// may replace an earlier global. Addresses and member offsets that do not fit 32 bits are dropped,
// not cut. Look-ups only read the finished maps.
bool IsRecord(int tag) {
    return tag == DW_TAG_structure_type || tag == DW_TAG_union_type || tag == DW_TAG_class_type;
}

// Reads only the DIE's own attribute. Following DW_AT_specification would find the flag on the
// declaration that a definition completes, and the definition would be skipped as well.
bool IsDeclaration(Dwarf_Die* die) {
    bool flag = false;
    Dwarf_Attribute attr;
    return dwarf_attr(die, DW_AT_declaration, &attr) != nullptr &&
           dwarf_formflag(&attr, &flag) == 0 && flag;
}

// An empty name counts as none, so callers need one null test. The string belongs to libdw and
// must be copied before the handle is closed, which the maps' std::string keys do.
const char* Name(Dwarf_Die* die) {
    const char* name = dwarf_diename(die);
    return name != nullptr && *name != '\0' ? name : nullptr;
}

// The DIE that die's DW_AT_type names (following DW_AT_specification and
// DW_AT_abstract_origin), or false.
bool TypeOf(Dwarf_Die* die, Dwarf_Die* type) {
    Dwarf_Attribute attr;
    // A DIE without a type stands for void in DWARF, so false need not mean damage.
    return dwarf_attr_integrate(die, DW_AT_type, &attr) != nullptr &&
           dwarf_formref_die(&attr, type) != nullptr;
}

// libdw looks through typedefs and multiplies out arrays: an array of four 4-byte integers gives
// 16. An incomplete type has no size, and one beyond 32 bits is treated the same way.
std::optional<uint32_t> SizeOf(Dwarf_Die* type) {
    Dwarf_Word size = 0;
    if (dwarf_aggregate_size(type, &size) != 0 || size > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(size);
}

// A member's offset: a constant (DWARF 3 on) or a location expression
// DW_OP_plus_uconst N (DWARF 2); a bit offset for DWARF 5 bit-fields.
std::optional<uint64_t> MemberOffset(Dwarf_Die* member) {
    Dwarf_Attribute attr;
    if (dwarf_attr(member, DW_AT_data_member_location, &attr) != nullptr) {
        switch (dwarf_whatform(&attr)) {
            case DW_FORM_block1:
            case DW_FORM_block2:
            case DW_FORM_block4:
            case DW_FORM_block:
            case DW_FORM_exprloc: {
                Dwarf_Op* ops = nullptr;
                size_t count = 0;
                // Only a single operation is understood; anything longer would need an evaluator
                // with the object's address on its stack.
                if (dwarf_getlocation(&attr, &ops, &count) != 0 || count != 1) {
                    return std::nullopt;
                }
                if (ops[0].atom == DW_OP_plus_uconst || ops[0].atom == DW_OP_constu) {
                    return ops[0].number;
                }
                return std::nullopt;
            }
            default: {
                Dwarf_Word value = 0;
                if (dwarf_formudata(&attr, &value) != 0) {
                    return std::nullopt;
                }
                return value;
            }
        }
    }
    // Reached only when the member has no byte location, so the two encodings are never added
    // together.
    if (dwarf_attr(member, DW_AT_data_bit_offset, &attr) != nullptr) {
        Dwarf_Word bits = 0;
        if (dwarf_formudata(&attr, &bits) != 0) {
            return std::nullopt;
        }
        // Rounds down to the byte that holds the first bit: bit offset 35 gives byte 4, and the
        // position inside that byte is lost.
        return bits / 8;
    }
    return 0;  // union members
}

// The members of a structure or union, anonymous inner members flattened.
void CollectMembers(Dwarf_Die* record, uint64_t base, DwarfSymbols::Type& out, int depth) {
    Dwarf_Die child;
    // The outermost record has depth 0, so nine levels are read; the limit ends the recursion on
    // damaged data that nests without end.
    if (depth > 8 || dwarf_child(record, &child) != 0) {
        return;
    }
    do {
        if (dwarf_tag(&child) != DW_TAG_member) {
            // In a do-while loop continue still evaluates the condition, which is what moves child
            // to its next sibling.
            continue;
        }
        const auto offset = MemberOffset(&child);
        Dwarf_Die type;
        if (!offset || !TypeOf(&child, &type)) {
            continue;
        }
        // Offsets count from the outermost record: a member at 4 inside an anonymous union at 8 is
        // stored at 12.
        const uint64_t at = base + *offset;
        const char* name = Name(&child);
        if (name == nullptr) {
            Dwarf_Die inner;
            // Typedefs and qualifiers are peeled off first, so an anonymous member is recognised
            // through them. Unnamed padding bit-fields are no records and are dropped.
            if (dwarf_peel_type(&type, &inner) == 0 && IsRecord(dwarf_tag(&inner))) {
                CollectMembers(&inner, at, out, depth + 1);
            }
            continue;
        }
        std::optional<uint32_t> size;
        Dwarf_Attribute attr;
        Dwarf_Word bytes = 0;
        // A size on the member itself, as older bit-fields carry for their storage unit, goes
        // before the size of its type.
        if (dwarf_attr(&child, DW_AT_byte_size, &attr) != nullptr &&
            dwarf_formudata(&attr, &bytes) == 0 && bytes <= UINT32_MAX) {
            size = static_cast<uint32_t>(bytes);
        } else {
            size = SizeOf(&type);
        }
        if (size && at <= UINT32_MAX) {
            // The first member of a name stays. One without a known size is left out, since its
            // extent would be incomplete.
            out.members.try_emplace(name, Extent{static_cast<uint32_t>(at), *size});
        }
    } while (dwarf_siblingof(&child, &child) == 0);
}

// Also used for base types and typedef targets that are no records; these simply end up with no
// members. hasSize tells an unknown size from a real size of 0, as an empty structure in GNU C
// has.
DwarfSymbols::Type DescribeRecord(Dwarf_Die* record) {
    DwarfSymbols::Type type;
    if (const auto size = SizeOf(record)) {
        type.size = *size;
        type.hasSize = true;
    }
    CollectMembers(record, 0, type, 0);
    return type;
}

// The address of a variable whose location is a single DW_OP_addr (or its
// indexed DWARF 5 forms).
std::optional<uint32_t> VariableAddress(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    // A variable that is only declared, or has no storage, has no location and so no entry.
    if (dwarf_attr(die, DW_AT_location, &attr) == nullptr) {
        return std::nullopt;
    }
    Dwarf_Op* ops = nullptr;
    size_t count = 0;
    // Refuses location lists with several operations as well as empty expressions, which mark a
    // variable that was optimized away.
    if (dwarf_getlocation(&attr, &ops, &count) != 0 || count != 1) {
        return std::nullopt;
    }
    Dwarf_Word address = 0;
    if (ops[0].atom == DW_OP_addr) {
        address = ops[0].number;
    } else if (ops[0].atom == DW_OP_addrx || ops[0].atom == DW_OP_GNU_addr_index) {
        Dwarf_Attribute result;
        Dwarf_Addr value = 0;
        // The operand is an index into the unit's address table, not an address; libdw looks it up
        // and returns the entry as an attribute.
        if (dwarf_getlocation_attr(&attr, &ops[0], &result) != 0 ||
            dwarf_formaddr(&result, &value) != 0) {
            return std::nullopt;
        }
        address = value;
    } else {
        return std::nullopt;
    }
    if (address > UINT32_MAX) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(address);
}

// Asked only after libdw has failed to open the file, to tell a program without debug information,
// which is accepted, from a damaged one.
bool HasDebugSections(const ElfFile& elf) {
    size_t strings = 0;
    if (elf_getshdrstrndx(elf.Handle(), &strings) != 0) {
        return false;
    }
    Elf_Scn* scn = nullptr;
    while ((scn = elf_nextscn(elf.Handle(), scn)) != nullptr) {
        GElf_Shdr shdr;
        const char* name = gelf_getshdr(scn, &shdr) != nullptr
                               ? elf_strptr(elf.Handle(), strings, shdr.sh_name)
                               : nullptr;
        if (name != nullptr &&
            (std::string_view(name) == ".debug_info" || std::string_view(name) == ".debug_types")) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Lives only while Load runs and writes straight into the DwarfSymbols it refers to, as its
// friend.
struct DwarfIndexer {
    DwarfSymbols& out;
    // Names whose entry in globals_ came from an external variable; such an entry is not replaced
    // by later variables.
    std::set<std::string> externalGlobals;

    void Variable(Dwarf_Die* die) {
        const char* name = Name(die);
        const auto address = VariableAddress(die);
        if (name == nullptr || !address) {
            return;
        }
        Dwarf_Die type;
        // An unknown size is stored as 0, so the address can still be looked up.
        const auto size = TypeOf(die, &type) ? SizeOf(&type) : std::nullopt;
        // The flag may sit on the declaration that this definition completes, so the search
        // follows the link to it.
        const bool external = dwarf_hasattr_integrate(die, DW_AT_external) != 0;
        // An external definition wins over a file-local one of the same name.
        const bool known = out.globals_.contains(name);
        // If one unit has a static "count" and a later unit an external "count", the second
        // replaces the first; a third one of either kind is ignored.
        if (known && (!external || externalGlobals.contains(name))) {
            return;
        }
        out.globals_[name] = Extent{*address, size.value_or(0)};
        if (external) {
            externalGlobals.insert(name);
        }
    }

    // Functions that exist only inlined have no low address and are skipped. A name already in
    // globals_ stays, even if it is a variable.
    void Function(Dwarf_Die* die) {
        const char* name = Name(die);
        Dwarf_Addr low = 0;
        Dwarf_Addr high = 0;
        if (name == nullptr || IsDeclaration(die) || dwarf_lowpc(die, &low) != 0 ||
            low > UINT32_MAX || out.globals_.contains(name)) {
            return;
        }
        // From 0x8000100 to 0x8000140 gives 64 bytes. Without a usable end the function keeps its
        // address, with size 0.
        const uint32_t size =
            dwarf_highpc(die, &high) == 0 && high >= low ? static_cast<uint32_t>(high - low) : 0;
        out.globals_[name] = Extent{static_cast<uint32_t>(low), size};
    }

    void Typedef(Dwarf_Die* die) {
        const char* name = Name(die);
        Dwarf_Die target;
        Dwarf_Die peeled;
        if (name == nullptr || out.types_.contains(name) || !TypeOf(die, &target) ||
            dwarf_peel_type(&target, &peeled) != 0) {
            return;
        }
        // The full structure may lie in a unit not yet read, so only its tag is noted and FindType
        // resolves it later. A target without a tag leaves nothing to search for.
        if (IsRecord(dwarf_tag(&peeled)) && IsDeclaration(&peeled)) {
            if (const char* tag = Name(&peeled)) {
                out.aliases_.try_emplace(name, DwarfSymbols::Alias{tag});
            }
            return;
        }
        out.types_.emplace(name, DescribeRecord(&peeled));
        // An earlier unit may have seen only the declaration; the full description now makes its
        // alias needless.
        out.aliases_.erase(name);
    }

    // Declarations must not enter types_: an entry there blocks later ones, and the real
    // definition would be lost.
    void Record(Dwarf_Die* die) {
        const char* name = Name(die);
        if (name == nullptr || IsDeclaration(die) || out.types_.contains(name)) {
            return;
        }
        out.types_.emplace(name, DescribeRecord(die));
    }

    void BaseType(Dwarf_Die* die) {
        const char* name = Name(die);
        if (name != nullptr && !out.types_.contains(name)) {
            out.types_.emplace(name, DescribeRecord(die));
        }
    }

    // Goes one level deep: what is nested in a function, such as its local variables, does not
    // reach the maps.
    void Unit(Dwarf_Die* unit) {
        Dwarf_Die child;
        if (dwarf_child(unit, &child) != 0) {
            return;
        }
        do {
            switch (dwarf_tag(&child)) {
                case DW_TAG_variable:
                    Variable(&child);
                    break;
                case DW_TAG_subprogram:
                    Function(&child);
                    break;
                case DW_TAG_typedef:
                    Typedef(&child);
                    break;
                case DW_TAG_structure_type:
                case DW_TAG_union_type:
                case DW_TAG_class_type:
                    Record(&child);
                    break;
                case DW_TAG_base_type:
                    BaseType(&child);
                    break;
                default:
                    break;
            }
        } while (dwarf_siblingof(&child, &child) == 0);
    }
};

Result<std::unique_ptr<DwarfSymbols>> DwarfSymbols::Load(const ElfFile& elf) {
    // A core file holds memory and registers, never the program's symbols
    // (and is read where it is asked, not whole as libdw wants it).
    if (elf.Type() == ET_CORE) {
        return MakeError(Errc::kInput, "'" + elf.Name() +
                                           "' is a core file, not the program: give the "
                                           "program's ELF file, and the core with --core");
    }
    auto symbols = std::make_unique<DwarfSymbols>();
    DwarfIndexer indexer{*symbols, {}};
    Dwarf* dwarf = dwarf_begin_elf(elf.Handle(), DWARF_C_READ, nullptr);
    if (dwarf == nullptr) {
        if (HasDebugSections(elf)) {
            return MakeError(Errc::kInput, "'" + elf.Name() + "' has damaged debug information: " +
                                               dwarf_errmsg(-1));
        }
    } else {
        // Set once libdw accepts the file, before any unit is read.
        symbols->hasDebugInfo_ = true;
        Dwarf_CU* cu = nullptr;
        Dwarf_Die unit;
        Dwarf_Die subdie;
        uint8_t unitType = 0;
        int status = 0;
        // Compilation units and type units alike (.debug_info and .debug_types).
        while ((status = dwarf_get_units(dwarf, cu, &cu, nullptr, &unitType, &unit, &subdie)) ==
               0) {
            indexer.Unit(&unit);  // a type unit's type sits among its children
        }
        // 0 means another unit, a positive status the regular end, a negative one damage. The
        // handle is closed on both ways out, and after damage the partly filled index is
        // discarded.
        const char* reason = status < 0 ? dwarf_errmsg(-1) : nullptr;
        dwarf_end(dwarf);
        if (reason != nullptr) {
            return MakeError(Errc::kInput,
                             "'" + elf.Name() + "' has damaged debug information: " + reason);
        }
    }
    // Runs even without debug information, when these symbols are all that globals_ gets.
    AddElfSymbols(elf, symbols->globals_);
    return symbols;
}

std::optional<Extent> DwarfSymbols::Global(std::string_view name) const {
    const auto it = globals_.find(name);
    if (it == globals_.end()) {
        return std::nullopt;
    }
    return it->second;
}

// The pointer leads into types_, so it is valid only as long as this object. Returns null for an
// unknown name.
const DwarfSymbols::Type* DwarfSymbols::FindType(std::string_view name) const {
    if (const auto it = types_.find(name); it != types_.end()) {
        return &it->second;
    }
    // One step is enough, because an alias holds a structure's tag and not another typedef. If no
    // unit defined that tag, the type stays unknown.
    if (const auto alias = aliases_.find(name); alias != aliases_.end()) {
        if (const auto it = types_.find(alias->second.tag); it != types_.end()) {
            return &it->second;
        }
    }
    return nullptr;
}

// Takes one member name, not a path. The extent's position is the offset from the start of the
// type.
std::optional<Extent> DwarfSymbols::Member(std::string_view type, std::string_view member) const {
    const Type* found = FindType(type);
    if (found == nullptr) {
        return std::nullopt;
    }
    const auto it = found->members.find(member);
    if (it == found->members.end()) {
        return std::nullopt;
    }
    return it->second;
}

// A type that was found but has no known size gives nullopt, not 0.
std::optional<uint32_t> DwarfSymbols::TypeSize(std::string_view type) const {
    const Type* found = FindType(type);
    if (found == nullptr || !found->hasSize) {
        return std::nullopt;
    }
    return found->size;
}

}  // namespace velto
