// SPDX-License-Identifier: Apache-2.0
#include "host/kernel_model.h"

#include <algorithm>

#include "plugin/le_word.h"

namespace velto {
namespace {

// The members the plug-in reads of every task record.
constexpr MEMBER_ID kRecordReads[] = {
    MEMBER_PNEXT,          MEMBER_PSTACK,         MEMBER_TIMEOUT,   MEMBER_STAT,
    MEMBER_PRIORITY,       MEMBER_EVENTS,         MEMBER_EVENTMASK, MEMBER_NAME,
    MEMBER_NUMACTIVATIONS, MEMBER_NUMPREEMPTIONS, MEMBER_STACKSIZE, MEMBER_PSTACKBOT,
    MEMBER_EXECTOTAL,      MEMBER_LOAD,
};

// Reads [address, address + size) (size at most 4): the word, or none when
// the bytes are not all there.
Result<std::optional<uint32_t>> ReadWord(MemorySource& memory, uint32_t address, uint32_t size) {
    // The buffer starts as zeros so that a field shorter than 4 bytes is zero-extended: a single
    // byte 0x05 becomes the word 0x00000005.
    std::array<uint8_t, 4> bytes{};
    auto read = memory.Read(address, std::span(bytes).first(std::min<uint32_t>(size, 4)));
    if (!read) {
        return read.error();
    }
    // A short read is not an error: it yields an empty optional, which callers keep apart from a
    // failure of the link, returned above.
    if (*read != std::min<uint32_t>(size, 4)) {
        return std::optional<uint32_t>();
    }
    return std::optional<uint32_t>(LE_Word(bytes.data()));
}

KernelSymbol Look(const SymbolSource& symbols, const char* name) {
    return {name, symbols.Global(name)};
}

}  // namespace

uint32_t ReadField(std::span<const uint8_t> record, Field field) {
    // The sum is formed in 64 bits because it could wrap in 32: offset 0xFFFFFFFC plus size 4
    // would become 0 and pass the bounds test.
    if (!field.present() || uint64_t{field.offset} + field.size > record.size()) {
        return 0;
    }
    uint32_t value = 0;
    // The limit of 4 keeps the shift below 32, so a longer field yields its low four bytes. Bytes
    // 0x34, 0x12 give 0x1234.
    for (uint32_t i = 0; i < field.size && i < 4; ++i) {
        value |= uint32_t{record[field.offset + i]} << (8 * i);
    }
    return value;
}

// Follows the same rule as KernelModel::Of, where the first probe in table order wins, but builds
// no model. The two must agree on the port.
CpuPort PortOf(const SymbolSource& symbols) {
    for (const PORT_PROBE& probe : TARGET_PORT_PROBES) {
        if (symbols.Global(probe.symbol)) {
            return CpuPortOf(probe.id);
        }
    }
    return CpuPortOf(PORT_UNKNOWN);
}

KernelModel KernelModel::Of(const SymbolSource& symbols) {
    KernelModel model;

    // The task type, as the plug-in chooses it.
    if (const auto size = symbols.TypeSize(TARGET_TYPE_TASK_STRUCT); size && *size != 0) {
        model.typeName_ = TARGET_TYPE_TASK_STRUCT;
        model.typeSize_ = *size;
        model.hasType_ = true;
    } else {
        // A struct type of size 0 counts as missing and leads here. OS_TASK is accepted even with
        // size 0, so hasType_ can be true while typeSize_ is 0.
        const auto task = symbols.TypeSize(TARGET_TYPE_TASK);
        model.typeName_ = TARGET_TYPE_TASK;
        model.typeSize_ = task.value_or(0);
        model.hasType_ = task.has_value();
    }

    for (int i = 0; i < MEMBER_COUNT; ++i) {
        const auto id = static_cast<MEMBER_ID>(i);
        // Depends on typeName_ being settled above. declared_ keeps the program's full size, while
        // members_ gets the size cut to the table's maximum: a 4-byte member with a maximum of 1
        // is read as one byte.
        model.declared_[id] = symbols.Member(model.typeName_, MemberName(id));
        if (const auto& d = model.declared_[id]; d && d->size != 0) {
            model.members_[id] = {d->value, std::min(d->size, TARGET_MEMBER_TABLE[id].max)};
        }
    }
    // The defaults go into members_ only. declared_ stays as the program gave it, so
    // RecordReadable does not test a guessed place, while NextLink can use the pNext offset
    // without checking for presence.
    if (!model.members_[MEMBER_PNEXT].present()) {
        model.members_[MEMBER_PNEXT] = {TARGET_DEFAULT_PNEXT_OFFSET, 4};
    }
    if (!model.members_[MEMBER_PSTACK].present()) {
        model.members_[MEMBER_PSTACK] = {TARGET_DEFAULT_PSTACK_OFFSET, 4};
    }

    const auto global = symbols.Global(TARGET_GLOBAL_STRUCT_SYMBOL);
    model.useGlobalStruct_ = global.has_value();
    for (int i = 0; i < GLOBAL_COUNT; ++i) {
        const GLOBAL_DESC& desc = TARGET_GLOBAL_TABLE[i];
        // The choice is made once for all globals: with OS_Global present, a member it lacks stays
        // absent and its separate symbol is not tried.
        const auto found = global ? symbols.Member(TARGET_GLOBAL_STRUCT_TYPE, desc.member)
                                  : symbols.Global(desc.symbol);
        if (found && found->size != 0) {
            // A member's value is an offset, so the struct's address is added: OS_Global at
            // 0x20000100 and a member at 8 give 0x20000108. A separate symbol already holds an
            // address, hence the base 0.
            model.globals_[i] = {(global ? global->value : 0) + found->value,
                                 std::min(found->size, desc.max)};
        }
    }

    // Worked out apart from globals_, which needs a nonzero size. Here the address alone is
    // enough, so the list head is found even when its size or its member is unknown.
    const GLOBAL_DESC& list = TARGET_GLOBAL_TABLE[GLOBAL_TASK_LIST];
    if (global) {
        const auto member = symbols.Member(TARGET_GLOBAL_STRUCT_TYPE, list.member);
        model.taskListAddress_ = global->value + (member ? member->value : 0);
    } else if (const auto symbol = symbols.Global(list.symbol)) {
        model.taskListAddress_ = symbol->value;
    }

    for (const PORT_PROBE& probe : TARGET_PORT_PROBES) {
        KernelSymbol symbol = Look(symbols, probe.symbol);
        // The loop runs on after the first hit because portCode_ takes every probe. The test of
        // portProbe_ keeps later hits from replacing the chosen port.
        if (symbol.extent && !model.portProbe_) {
            model.port_ = probe.id;
            model.portProbe_ = symbol;
        }
        model.portCode_.push_back(symbol);
    }
    for (const char* name : TARGET_SWITCH_FUNCTIONS) {
        model.portCode_.push_back(Look(symbols, name));
        model.symbols_.push_back(Look(symbols, name));
    }
    for (const char* name :
         {TARGET_SWITCH_SYMBOL, TARGET_SWITCH_END_SYMBOL, TARGET_GLOBAL_STRUCT_SYMBOL}) {
        model.symbols_.push_back(Look(symbols, name));
    }
    // These are the separate symbols even when OS_Global is in use, so the list tells what the
    // program has, not where ReadGlobal reads.
    for (const GLOBAL_ID id : TARGET_GLOBAL_SYMBOL_ORDER) {
        model.symbols_.push_back(Look(symbols, TARGET_GLOBAL_TABLE[id].symbol));
    }
    // Must be the last symbol pushed, because the next line takes the version's extent from the
    // back of the list.
    model.symbols_.push_back(Look(symbols, TARGET_VERSION_SYMBOL));
    model.version_ = model.symbols_.back().extent;
    return model;
}

std::string KernelModel::GlobalName(GLOBAL_ID id) const {
    const GLOBAL_DESC& desc = TARGET_GLOBAL_TABLE[id];
    return useGlobalStruct_ ? std::string(TARGET_GLOBAL_STRUCT_SYMBOL) + "." + desc.member
                            : std::string(desc.symbol);
}

Result<std::optional<uint32_t>> KernelModel::ReadMember(uint32_t record, MEMBER_ID id,
                                                        MemorySource& memory) const {
    const Field field = members_[id];
    if (!field.present()) {
        return std::optional<uint32_t>();
    }
    return ReadWord(memory, record + field.offset, field.size);
}

Result<bool> KernelModel::RecordReadable(uint32_t record, MemorySource& memory) const {
    for (const MEMBER_ID id : kRecordReads) {
        // Tests declared_ rather than members_, so the default places of pNext and pStack are not
        // required to be readable when the program does not declare them.
        if (!declared_[id] || declared_[id]->size == 0) {
            continue;
        }
        auto word = ReadMember(record, id, memory);
        if (!word) {
            return word.error();
        }
        if (!*word) {
            return false;
        }
    }
    return true;
}

Result<std::optional<uint32_t>> KernelModel::NextLink(uint32_t record, MemorySource& memory) const {
    // Reads a full 4-byte word whatever size the member was declared with.
    auto word = ReadWord(memory, record + members_[MEMBER_PNEXT].offset, 4);
    if (!word || !*word) {
        return word;
    }
    const uint32_t link = **word;
    // 0x20000101 becomes 0x20000100. All ones is passed through, since clearing its bit 0 would
    // give 0xFFFFFFFE and callers could no longer recognise it.
    return std::optional<uint32_t>(link == 0xFFFFFFFFu ? link : link & ~1u);
}

Result<std::optional<std::string>> KernelModel::ReadTaskName(uint32_t record,
                                                             MemorySource& memory) const {
    if (!declared_[MEMBER_NAME] || !members_[MEMBER_NAME].present()) {
        return std::optional<std::string>();
    }
    auto pointer = ReadMember(record, MEMBER_NAME, memory);
    if (!pointer) {
        return pointer.error();
    }
    if (!*pointer || **pointer == 0) {
        return std::optional<std::string>();
    }
    std::array<uint8_t, TASK_NAME_MAX> bytes{};
    // Unlike ReadWord, this accepts a short read, so a name lying close to the end of readable
    // memory still yields the bytes that are there.
    auto read = memory.Read(**pointer, bytes);
    if (!read) {
        return read.error();
    }
    if (*read == 0) {
        return std::optional<std::string>();
    }
    // Searches only the bytes actually read. Without a zero among them the whole run is the name;
    // a zero in first place gives an empty string, which differs from none.
    const auto end = std::find(bytes.begin(), bytes.begin() + *read, uint8_t{0});
    return std::optional<std::string>(std::string(bytes.begin(), end));
}

Result<std::optional<uint32_t>> KernelModel::ReadGlobal(GLOBAL_ID id, MemorySource& memory) const {
    const Extent global = globals_[id];
    // Size 0 marks a global the program lacks; its address is then 0 and must not be read.
    if (global.size == 0) {
        return std::optional<uint32_t>();
    }
    return ReadWord(memory, global.value, global.size);
}

}  // namespace velto
