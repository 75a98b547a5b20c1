// SPDX-License-Identifier: Apache-2.0
// The host's kernel model: the task type, members and globals placed as the
// plug-in's discovery places them, the port, and the reads of a task record
// that the host's readers share.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "host/kernel_model.h"

namespace {

using velto::Extent;
using velto::Field;
using velto::KernelModel;

// Symbols and types from maps: globals by name, members by "type.member".
struct Symbols final : velto::SymbolSource {
    // The transparent std::less<> lets find() take the string_view of a query without building a
    // std::string first.
    std::map<std::string, Extent, std::less<>> globals;
    std::map<std::string, Extent, std::less<>> members;
    std::map<std::string, uint32_t, std::less<>> types;

    std::optional<Extent> Global(std::string_view name) const override {
        const auto it = globals.find(name);
        return it == globals.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<Extent> Member(std::string_view type, std::string_view member) const override {
        // The two names are joined with a dot to match the map's keys, so an entry such as
        // "OS_TASK_STRUCT.Stat" answers for type OS_TASK_STRUCT and member Stat. A missing entry
        // gives nullopt, which is how a test leaves a member undeclared.
        const auto it = members.find(std::string(type) + "." + std::string(member));
        return it == members.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<uint32_t> TypeSize(std::string_view type) const override {
        const auto it = types.find(type);
        return it == types.end() ? std::nullopt : std::optional(it->second);
    }
};

// A task structure with every member the plug-in reads, OS_Global first.
Symbols Kernel() {
    Symbols s;
    s.types = {{"OS_TASK_STRUCT", 56}, {"OS_GLOBAL_STRUCT", 16}};
    const char* names[] = {
        "pNext",     "pStack", "Timeout",        "Stat",           "Priority",  "Events",
        "EventMask", "Name",   "NumActivations", "NumPreemptions", "StackSize", "pStackBot",
        "ExecTotal", "Load"};
    // Each of the 14 members takes 4 bytes in list order, which fills the type's 56 bytes exactly.
    // The order fixes the offsets the tests below rely on: Stat 12, Priority 16, Name 28,
    // NumActivations 32, ExecTotal 48, Load 52.
    uint32_t offset = 0;
    for (const char* name : names) {
        s.members[std::string("OS_TASK_STRUCT.") + name] = {offset, 4};
        offset += 4;
    }
    // The struct starts where Ram starts, so its members can be read from the test memory:
    // pCurrentTask at offset 0 is the first word of Ram.
    s.globals["OS_Global"] = {0x20000000, 16};
    s.members["OS_GLOBAL_STRUCT.pCurrentTask"] = {0, 4};
    s.members["OS_GLOBAL_STRUCT.pTask"] = {8, 4};
    s.members["OS_GLOBAL_STRUCT.Time"] = {12, 8};
    return s;
}

// RAM from kRam on; nothing outside it.
constexpr uint32_t kRam = 0x20000000;
struct Ram final : velto::MemorySource {
    // Covers 0x20000000 to 0x200003FF. The zero fill matters: words that a test doesn't set read
    // as 0, and text written into fresh memory is followed by a zero byte.
    std::vector<uint8_t> bytes = std::vector<uint8_t>(0x400, 0);
    // Stores the value little-endian, lowest byte first. There is no bounds check, so all four
    // bytes must lie inside the array.
    void Word(uint32_t address, uint32_t value) {
        for (int i = 0; i < 4; ++i)
            bytes[address - kRam + i] = static_cast<uint8_t>(value >> (8 * i));
    }
    void Text(uint32_t address, const std::string& text) {
        std::copy(text.begin(), text.end(), bytes.begin() + (address - kRam));
    }
    // Unknown memory is a short count, not an error: 0 when the first byte is outside, fewer than
    // asked when the end cuts the read. A 56-byte read at 0x200003EC gives 20.
    velto::Result<size_t> Read(uint32_t address, std::span<uint8_t> out) override {
        // The lower bound is tested first because the unsigned subtraction would wrap for an
        // address below kRam.
        if (address < kRam || address - kRam >= bytes.size())
            return size_t{0};
        const size_t n = std::min(out.size(), bytes.size() - (address - kRam));
        std::copy_n(bytes.begin() + (address - kRam), n, out.begin());
        return n;
    }
};

TEST(KernelModel, ChoosesTheTaskTypeAsThePluginDoes) {
    struct Case {
        std::map<std::string, uint32_t, std::less<>> types;
        std::string name;
        uint32_t size;
        bool found;
    } cases[] = {
        {{{"OS_TASK_STRUCT", 56}, {"OS_TASK", 40}}, "OS_TASK_STRUCT", 56, true},
        {{{"OS_TASK_STRUCT", 0}, {"OS_TASK", 40}}, "OS_TASK", 40, true},  // no size: not it
        {{{"OS_TASK", 40}}, "OS_TASK", 40, true},
        {{}, "OS_TASK", 0, false},
    };
    for (const Case& c : cases) {
        Symbols s;
        s.types = c.types;
        const KernelModel model = KernelModel::Of(s);
        // A name comes back even when no type is found: the last case gives OS_TASK with size 0,
        // so only HasTaskType tells the two apart.
        EXPECT_EQ(model.TaskTypeName(), c.name);
        EXPECT_EQ(model.TaskTypeSize(), c.size);
        EXPECT_EQ(model.HasTaskType(), c.found);
    }
}

TEST(KernelModel, PlacesMembersCutToWhatThePluginReads) {
    Symbols s = Kernel();
    s.members["OS_TASK_STRUCT.Stat"] = {12, 2};  // read as its first byte
    s.members["OS_TASK_STRUCT.Name"] = {28, 8};  // read as 4 bytes
    s.members["OS_TASK_STRUCT.Load"] = {52, 0};  // no size: absent
    s.members.erase("OS_TASK_STRUCT.pNext");     // the words at 0 and 4
    s.members.erase("OS_TASK_STRUCT.pStack");
    const KernelModel model = KernelModel::Of(s);
    EXPECT_EQ(model.Member(MEMBER_STAT), (Field{12, 1}));
    EXPECT_EQ(model.Member(MEMBER_NAME), (Field{28, 4}));
    // Declared keeps the full 8 bytes of the debug information, while Member gives the 4 that are
    // read.
    EXPECT_EQ(model.Declared(MEMBER_NAME), (Extent{28, 8}));
    EXPECT_FALSE(model.Member(MEMBER_LOAD).present());
    // Kernel() never declares this member, so it is absent without any size of 0 to reject.
    EXPECT_FALSE(model.Member(MEMBER_EXECLAST).present());
    EXPECT_EQ(model.Member(MEMBER_PNEXT), (Field{0, 4}));
    EXPECT_EQ(model.Member(MEMBER_PSTACK), (Field{4, 4}));
    // The place at offset 0 is a fallback, and Declared stays empty so that a caller can tell it
    // from a declared one.
    EXPECT_FALSE(model.Declared(MEMBER_PNEXT));
}

TEST(KernelModel, FindsGlobalsInOsGlobalElseAsTheirOwnSymbols) {
    Symbols s = Kernel();
    s.globals["OS_pActiveTask"] = {0x20000100, 4};  // not looked at beside OS_Global
    KernelModel model = KernelModel::Of(s);
    EXPECT_TRUE(model.UsesGlobalStruct());
    // The struct's address plus the member's offset: 0x20000000 + 8.
    EXPECT_EQ(model.Global(GLOBAL_TASK_LIST), (Extent{0x20000008, 4}));
    EXPECT_EQ(model.Global(GLOBAL_TIME), (Extent{0x2000000C, 4}));  // read as 4 bytes
    // The struct declares no such member, and the separate OS_pActiveTask symbol doesn't fill the
    // gap.
    EXPECT_EQ(model.Global(GLOBAL_ACTIVE_TASK).size, 0u);
    EXPECT_EQ(model.GlobalName(GLOBAL_TASK_LIST), "OS_Global.pTask");
    EXPECT_EQ(model.TaskListAddress(), 0x20000008u);

    // Without debug information the symbol alone: the head at OS_Global.
    Symbols bare;
    bare.globals = {{"OS_Global", {0x20000000, 16}}};
    EXPECT_EQ(KernelModel::Of(bare).TaskListAddress(), 0x20000000u);
    // The fallback address belongs to TaskListAddress alone; the global itself still counts as
    // absent.
    EXPECT_EQ(KernelModel::Of(bare).Global(GLOBAL_TASK_LIST).size, 0u);
    EXPECT_EQ(KernelModel::Of(Symbols{}).TaskListAddress(), std::nullopt);

    // Replaces the whole map, so OS_Global is gone. The OS_GLOBAL_STRUCT members stay declared but
    // no longer place anything, which is why the time below has size 0.
    s.globals = {{"OS_pTask", {0x20000200, 4}}, {"OS_pCurrentTask", {0x20000204, 4}}};
    model = KernelModel::Of(s);
    EXPECT_FALSE(model.UsesGlobalStruct());
    EXPECT_EQ(model.Global(GLOBAL_TASK_LIST), (Extent{0x20000200, 4}));
    EXPECT_EQ(model.Global(GLOBAL_CURRENT_TASK), (Extent{0x20000204, 4}));
    EXPECT_EQ(model.Global(GLOBAL_TIME).size, 0u);
    EXPECT_EQ(model.GlobalName(GLOBAL_TASK_LIST), "OS_pTask");
    EXPECT_EQ(model.TaskListAddress(), 0x20000200u);
}

TEST(KernelModel, TellsThePortByTheFirstProbeInThePluginsOrder) {
    struct Case {
        std::vector<std::string> probes;
        uint32_t port;
        bool mProfile, fpu;
    } cases[] = {
        {{"OS_SwitchAfterISR_CortexM", "OS_SwitchAfterISR_CortexM3"}, PORT_CORTEX_M3, true, false},
        {{"OS_SwitchAfterISR_CortexM", "OS_SwitchAfterISR_CortexM4F"}, PORT_CORTEX_M4F, true, true},
        {{"OS_SwitchAfterISR_CortexM"}, PORT_CORTEX_M, true, true},
        {{"OS_SwitchAfterISR_ARM"}, PORT_ARM, false, false},
        {{}, PORT_UNKNOWN, false, false},
    };
    for (const Case& c : cases) {
        Symbols s;
        // Every probe gets the same extent, so only the names can decide the port. With both the
        // plain CortexM probe and the CortexM3 one present, the more specific one wins.
        for (const std::string& probe : c.probes)
            s.globals[probe] = {0x1001, 8};
        const KernelModel model = KernelModel::Of(s);
        EXPECT_EQ(model.Port(), c.port) << c.probes.size();
        EXPECT_EQ(model.Cpu().mProfile, c.mProfile);
        EXPECT_EQ(model.Cpu().fpu, c.fpu);
        // PortOf must agree with the model when asked about the symbols directly.
        EXPECT_EQ(velto::PortOf(s).fpu, c.fpu);
        EXPECT_EQ(model.PortProbe().has_value(), !c.probes.empty());
    }
}

TEST(KernelModel, ReadsATaskRecordAsThePluginDoes) {
    const KernelModel model = KernelModel::Of(Kernel());
    Ram ram;
    constexpr uint32_t task = kRam + 0x100, name = kRam + 0x200;
    ram.Word(task + 0, kRam + 0x141);  // pNext with bit 0 set
    ram.Word(task + 28, name);         // Name
    ram.Word(task + 32, 7);            // NumActivations
    ram.Word(task + 48, 1234);         // ExecTotal
    // No terminator is written, and 60 characters exceed what is kept, so the name read back ends
    // at TASK_NAME_MAX.
    ram.Text(name, std::string(60, 'x'));
    ram.Word(kRam, task);  // pCurrentTask

    // The star unwraps the Result; what remains is an optional, where nullopt means the value
    // isn't there, as opposed to a failed read.
    EXPECT_EQ(*model.ReadMember(task, MEMBER_NUMACTIVATIONS, ram), 7u);
    EXPECT_EQ(*model.ReadMember(task, MEMBER_EXECTOTAL, ram), 1234u);
    EXPECT_EQ(*model.ReadGlobal(GLOBAL_CURRENT_TASK, ram), task);
    EXPECT_EQ(*model.ReadGlobal(GLOBAL_ACTIVE_TASK, ram), std::nullopt);  // not in the program
    // Bit 0 of the stored link is cleared: 0x20000141 gives 0x20000140.
    EXPECT_EQ(*model.NextLink(task, ram), kRam + 0x140);
    EXPECT_EQ(*model.ReadTaskName(task, ram), std::string(TASK_NAME_MAX, 'x'));
    // The explicit length 7 keeps the zero byte and the text after it, which a plain literal would
    // lose. The name must end at that zero.
    ram.Text(name, std::string("Idle\0yy", 7));
    EXPECT_EQ(*model.ReadTaskName(task, ram), "Idle");
    EXPECT_EQ(*model.RecordReadable(task, ram), true);

    // Clearing bit 0 here would give 0xFFFFFFFE, so this value is exempt.
    ram.Word(task + 0, 0xFFFFFFFFu);  // all ones stay
    EXPECT_EQ(*model.NextLink(task, ram), 0xFFFFFFFFu);
    ram.Word(task + 28, 0);  // no name
    EXPECT_EQ(*model.ReadTaskName(task, ram), std::nullopt);
    ram.Word(task + 28, 0x60000000);  // a name nowhere
    EXPECT_EQ(*model.ReadTaskName(task, ram), std::nullopt);

    // A record that memory cuts after its first members.
    const uint32_t cut = kRam + static_cast<uint32_t>(ram.bytes.size()) - 20;
    // Only 20 of the record's 56 bytes lie in memory.
    EXPECT_EQ(*model.RecordReadable(cut, ram), false);
    // Priority takes bytes 16 to 19, the last word that still fits, and reads the zero fill.
    EXPECT_EQ(*model.ReadMember(cut, MEMBER_PRIORITY, ram), 0u);
    // ExecTotal at offset 48 lies past the end, so it is absent and not 0.
    EXPECT_EQ(*model.ReadMember(cut, MEMBER_EXECTOTAL, ram), std::nullopt);
}

}  // namespace
