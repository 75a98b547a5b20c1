// SPDX-License-Identifier: Apache-2.0
// Symbols and types from the DWARF of real Arm builds of one kernel snapshot:
// two structure layouts, DWARF 2 to 5 and a type-unit build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fixture_support.h"
#include "host/dwarf_symbols.h"

namespace {

using velto::DwarfSymbols;
using velto::ElfFile;
using velto::Extent;

// These tests compare what DwarfSymbols reports for Arm fixtures with fixed layout tables and with
// nm listings, then feed ElfFile::Open and DwarfSymbols::Load files they have to turn down. Load
// opens a fixture by its bare name, indexes it and hands the caller sole ownership, so the lookup
// tests share no state. Lookups answer with std::nullopt for an absent name, while opening and
// indexing answer with a result that carries an error message. The broken-file tests therefore
// call Open and Load directly and look at that result.
std::unique_ptr<DwarfSymbols> Load(const std::string& name) {
    auto elf = ElfFile::Open(fixture::Path(name + ".elf"));
    EXPECT_TRUE(elf.ok()) << elf.error().message;
    auto symbols = DwarfSymbols::Load(*elf);
    EXPECT_TRUE(symbols.ok()) << symbols.error().message;
    return std::move(*symbols);
}

// For a member, the extent is its byte offset and its size. {"Stat", {12, 1}} is one byte at
// offset 12, and as Priority starts at 16, three padding bytes lie between them that a wrong
// offset calculation would lose.
struct MemberCase {
    const char* member;
    Extent extent;
};

// Layout A: the natural order, OS_TASK_STRUCT by tag and OS_TASK by typedef.
const MemberCase LAYOUT_A[] = {
    {"pNext", {0, 4}},
    {"pStack", {4, 4}},
    {"Timeout", {8, 4}},
    {"Stat", {12, 1}},
    {"Priority", {16, 4}},
    {"Events", {20, 4}},
    {"EventMask", {24, 4}},
    {"pPrev", {28, 4}},
    {"Name", {32, 4}},
    {"NumActivations", {36, 4}},
    {"NumPreemptions", {40, 4}},
    {"StackSize", {44, 4}},
    {"pStackBot", {48, 4}},
    {"ExecTotal", {52, 4}},
    {"ExecLast", {56, 4}},
    {"Load", {60, 4}},
    {"Id", {64, 4}},
};

// Layout B: another order, a 1-byte priority, fewer members.
const MemberCase LAYOUT_B[] = {
    {"pStack", {0, 4}},          {"Name", {4, 4}},       {"Stat", {8, 1}},
    {"Priority", {9, 1}},        {"pNext", {12, 4}},     {"Timeout", {16, 4}},
    {"Events", {20, 4}},         {"StackSize", {24, 4}}, {"pStackBot", {28, 4}},
    {"NumActivations", {32, 4}},
};

class LayoutA : public testing::TestWithParam<const char*> {};

TEST_P(LayoutA, TaskStructureByTagAndTypedef) {
    const auto symbols = Load(GetParam());
    ASSERT_TRUE(symbols->HasDebugInfo());
    // The structure tag and the typedef have to lead to the same members, so the whole table is
    // run once for each name.
    for (const char* type : {"OS_TASK_STRUCT", "OS_TASK"}) {
        for (const auto& c : LAYOUT_A) {
            EXPECT_EQ(symbols->Member(type, c.member), c.extent) << type << "." << c.member;
        }
        // The last member, Id, starts at 64 and takes 4 bytes, which gives 68.
        EXPECT_EQ(symbols->TypeSize(type), 68u) << type;
    }
    // pCurrentTask belongs to OS_GLOBAL_STRUCT. Asking for it in OS_TASK shows that a member is
    // looked up in the named type and not across all types.
    EXPECT_EQ(symbols->Member("OS_TASK", "pCurrentTask"), std::nullopt);
}

TEST_P(LayoutA, AnonymousGlobalStructureThroughItsTypedef) {
    const auto symbols = Load(GetParam());
    EXPECT_EQ(symbols->Member("OS_GLOBAL_STRUCT", "pTask"), (Extent{0, 4}));
    EXPECT_EQ(symbols->Member("OS_GLOBAL_STRUCT", "pActiveTask"), (Extent{4, 4}));
    // The table of checks jumps from 4 to 12 here, so an implementation that merely counts the
    // members listed in this test would fail.
    EXPECT_EQ(symbols->Member("OS_GLOBAL_STRUCT", "pCurrentTask"), (Extent{12, 4}));
    EXPECT_EQ(symbols->Member("OS_GLOBAL_STRUCT", "Time"), (Extent{16, 4}));
    // Time at 16 plus its 4 bytes gives 20, the same size the OS_Global variable must have in the
    // next test.
    EXPECT_EQ(symbols->TypeSize("OS_GLOBAL_STRUCT"), 20u);
}

// Variables and functions agree with the toolchain's own symbol listing;
// Thumb functions without the Thumb bit.
TEST_P(LayoutA, GlobalsMatchTheSymbolTable) {
    // The name is kept because it selects both the ELF file and the nm listing, which have to come
    // from the same build.
    const std::string name = GetParam();
    const auto symbols = Load(name);
    const auto nm = fixture::Nm(name);
    for (const char* variable : {"OS_Global", "Task_Main", "Task_Logger", "Stack_Sensor",
                                 "OS_Version", "OS_Scratch", "OS_pDeclared"}) {
        // at() throws when the listing lacks the name, so a missing symbol fails the test instead
        // of being compared with a zero address.
        const auto& expected = nm.at(variable);
        EXPECT_EQ(symbols->Global(variable), (Extent{expected.address, expected.size})) << variable;
    }
    EXPECT_EQ(symbols->Global("OS_Global")->size, 20u);
    for (const char* function : {"OS_Switch", "OS_Switch_End", "OS_ChangeTask", "OS_Idle"}) {
        const auto& expected = nm.at(function);
        const auto found = symbols->Global(function);
        // This has to stop the test, because the next lines dereference the optional.
        ASSERT_TRUE(found) << function;
        // Bit 0 marks Thumb code in a symbol's value and is not part of the address: 0x101 in the
        // listing is expected as 0x100. An even address passes through the mask unchanged.
        EXPECT_EQ(found->value, expected.address & ~1u) << function;
        EXPECT_EQ(found->value % 2, 0u) << function;
    }
}

TEST_P(LayoutA, AbsentNamesAreAbsent) {
    const auto symbols = Load(GetParam());
    // OS_pTask is a variable of the b2 build, so this also shows that names do not carry over from
    // one loaded file to another.
    EXPECT_EQ(symbols->Global("OS_pTask"), std::nullopt);
    EXPECT_EQ(symbols->Member("OS_TASK_STRUCT", "NoSuchMember"), std::nullopt);
    EXPECT_EQ(symbols->Member("NoSuchType", "pNext"), std::nullopt);
    EXPECT_EQ(symbols->TypeSize("NoSuchType"), std::nullopt);
}

// DWARF 5, 4 with type units (.debug_types), 3 on the ARM port.
INSTANTIATE_TEST_SUITE_P(Builds, LayoutA, testing::Values("m3", "m4f_tu", "arm"));

// DWARF 2: member locations are DW_OP_plus_uconst blocks; the type is only
// reachable through a typedef chain with a volatile qualifier in it.
TEST(DwarfLayoutB, MembersThroughTypedefChainInDwarf2) {
    const auto symbols = Load("b2");
    // All four names must end at one structure, whether the walk starts at a typedef, at the
    // volatile-qualified one or further down the chain.
    for (const char* type : {"OS_TASK", "OS_TASK_V", "OS_TASK_BASE", "task_rec"}) {
        for (const auto& c : LAYOUT_B) {
            EXPECT_EQ(symbols->Member(type, c.member), c.extent) << type << "." << c.member;
        }
        // NumActivations at 32 plus 4 bytes gives 36.
        EXPECT_EQ(symbols->TypeSize(type), 36u);
    }
    // The next three names exist in the layout A builds and have to be absent here.
    EXPECT_EQ(symbols->TypeSize("OS_TASK_STRUCT"), std::nullopt);
    EXPECT_EQ(symbols->Member("OS_TASK", "Load"), std::nullopt);
    EXPECT_EQ(symbols->Global("OS_Global"), std::nullopt);
    const auto nm = fixture::Nm("b2");
    // The listing supplies the address, but the size is fixed at 4, the width of a pointer on
    // 32-bit Arm.
    EXPECT_EQ(symbols->Global("OS_pTask"), (Extent{nm.at("OS_pTask").address, 4}));
    EXPECT_EQ(symbols->Global("OS_Time"), (Extent{nm.at("OS_Time").address, 4}));
    // A base type is found by its full name, including the space.
    EXPECT_EQ(symbols->TypeSize("unsigned int"), 4u);
}

TEST(DwarfNoDebugInfo, SymbolTableOnly) {
    auto elf = ElfFile::Open(fixture::Path("m3_nodebug.elf"));
    ASSERT_TRUE(elf.ok());
    auto symbols = DwarfSymbols::Load(*elf);
    ASSERT_TRUE(symbols.ok());
    EXPECT_FALSE((*symbols)->HasDebugInfo());
    // The addresses come from the m3 listing, so this test depends on m3 and m3_nodebug being
    // linked to the same addresses.
    const auto nm = fixture::Nm("m3");
    // The size of 20 has to come from the ELF symbol table here, as there is no type to take it
    // from.
    EXPECT_EQ((*symbols)->Global("OS_Global"), (Extent{nm.at("OS_Global").address, 20}));
    EXPECT_EQ((*symbols)->Global("OS_Switch")->value, nm.at("OS_Switch").address & ~1u);
    EXPECT_EQ((*symbols)->Member("OS_TASK", "pNext"), std::nullopt);
}

// Broken inputs give one clear error each and never crash.
TEST(ElfOpen, BrokenFiles) {
    fixture::Scratch scratch;
    const auto elf = fixture::ReadBytes(fixture::Path("m3.elf"));
    // The cuts below take the first 40 and 100 bytes through iterators, which is undefined if the
    // fixture is shorter.
    ASSERT_GT(elf.size(), 4096u);
    std::vector<uint8_t> elf64 = elf;
    // Byte 4 of an ELF file gives its class. Everything after it keeps the 32-bit layout, so the
    // class has to be checked before other header fields are interpreted.
    elf64[4] = 2;  // ELFCLASS64
    const auto fifo = scratch.Dir() / "program.fifo";
    // A plain blocking open of a FIFO for reading waits until a writer appears. None does here, so
    // the file type has to be found out first or the test hangs.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto sparse = scratch.Write("sparse.elf", std::vector<uint8_t>{0});
    std::filesystem::resize_file(sparse, uint64_t{2} << 30);
    const auto bigElf = scratch.Write("big.elf", elf);
    // Growing the file keeps its valid ELF header, which leaves the size as the reason to refuse
    // it. 2^32 + 1 is 4294967297, the number expected in the message.
    std::filesystem::resize_file(bigElf, (uint64_t{1} << 32) + 1);
    // The message is a part of the expected error, not the whole text. Of the two cuts, 40 bytes
    // end inside the 52-byte ELF header, while 100 bytes hold the header but not the tables it
    // points to, so they give different errors.
    struct Case {
        std::filesystem::path path;
        std::string message;
    } cases[] = {
        {scratch.Dir() / "missing.elf", "cannot read"},
        {scratch.Dir(), "is a directory"},
        {scratch.Write("text.elf", std::string("just some text\n")), "is not an ELF file"},
        {scratch.Write("empty.elf", std::vector<uint8_t>{}), "is not an ELF file"},
        {scratch.Write("head.elf", std::vector<uint8_t>(elf.begin(), elf.begin() + 40)), "damaged"},
        {scratch.Write("tables.elf", std::vector<uint8_t>(elf.begin(), elf.begin() + 100)),
         "is truncated"},
        {scratch.Write("elf64.elf", elf64), "not a 32-bit ELF"},
        {"/dev/zero", "'/dev/zero': it is a character device, not a regular file"},
        {fifo, "'" + fifo.string() + "': it is a FIFO, not a regular file"},
        // Refused on its first bytes, without reading the other 2 GiB.
        {sparse, "is not an ELF file"},
        {bigElf, "is 4294967297 bytes, larger than a 32-bit ELF file can be"},
    };
    for (const auto& c : cases) {
        const auto opened = ElfFile::Open(c.path);
        ASSERT_FALSE(opened.ok()) << c.path;
        EXPECT_NE(opened.error().message.find(c.message), std::string::npos)
            << opened.error().message;
        // An error has to fit on one line, whatever the cause.
        EXPECT_EQ(opened.error().message.find('\n'), std::string::npos);
    }
}

// A core file named as the program is refused with a hint, before its
// sections are read as debug information.
TEST(ElfOpen, ACoreFileIsNotTheProgram) {
    fixture::Scratch scratch;
    const auto path = scratch.Dir() / "target.core";
    fixture::WriteCore(path, {velto::Region{0x20000000, {1, 2, 3, 4}, "ram"}});
    const auto opened = ElfFile::Open(path);
    // A core file is well-formed ELF, so opening it succeeds and the refusal has to come from
    // DwarfSymbols::Load.
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    const auto symbols = DwarfSymbols::Load(*opened);
    ASSERT_FALSE(symbols.ok());
    EXPECT_EQ(symbols.error().message, "'" + path.string() +
                                           "' is a core file, not the program: give the "
                                           "program's ELF file, and the core with --core");
}

// Every cut of the file either opens (and indexes without crashing) or
// fails with a message.
TEST(ElfOpen, TruncatedAtAnyLengthNeverCrashes) {
    fixture::Scratch scratch;
    const auto elf = fixture::ReadBytes(fixture::Path("m3.elf"));
    // The step is odd, so the cuts (0, 97, 194, 291 and so on) fall on every alignment and not
    // just between whole words. The full length is left out.
    for (size_t length = 0; length < elf.size(); length += 97) {
        // Each round overwrites the same file, so the scratch directory holds one cut at a time.
        const auto path =
            scratch.Write("cut.elf", std::vector<uint8_t>(elf.begin(), elf.begin() + length));
        const auto opened = ElfFile::Open(path);
        if (!opened.ok()) {
            EXPECT_FALSE(opened.error().message.empty());
            continue;
        }
        const auto symbols = DwarfSymbols::Load(*opened);
        // Either outcome of Load is accepted. When it succeeds, one lookup is made to walk the
        // damaged data, and its answer is ignored because the member may be cut off.
        if (symbols.ok()) {
            (void)(*symbols)->Member("OS_TASK", "pNext");
        }
    }
}

}  // namespace
