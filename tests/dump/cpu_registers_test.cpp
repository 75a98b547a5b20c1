// SPDX-License-Identifier: Apache-2.0
// The CPU's registers of a dump: the register text a user gives with
// --regs, and the register notes of core files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/dump/cpu_registers.h"

namespace {

using velto::dump::CoreRegisters;
using velto::dump::CpuRegisters;
using velto::dump::ParseRegisterText;
using velto::dump::ReadRegisterFile;

struct LineCase {
    std::string line;
    std::string name;               // register read, empty when none
    std::optional<uint32_t> value;  // its value
    bool warns = false;
};

TEST(RegisterText, ReadsWhatGdbAndFaultHandlersPrint) {
    const LineCase cases[] = {
        {"r0             0x20000d18          536874264", "r0", 0x20000d18},
        {"sp             0x20000d10          0x20000d10", "sp", 0x20000d10},
        {"pc             0x1a4               0x1a4 <Delay+12>", "pc", 0x1a4},
        {"xpsr           0x61000000          1627389952", "xpsr", 0x61000000},
        {"cpsr           0x600001d3          1610613203", "cpsr", 0x600001d3},
        {"fpscr          0x0                 0", "fpscr", 0},
        {"s3             0.50395304          (raw 0x3f010311)", "s3", 0x3f010311},
        {"R12 = 0xDEADBEEF", "r12", 0xdeadbeef},
        {"PC: 0x000001a4", "pc", 0x1a4},
        {"(0) r0 (/32): 0x20000d18", "r0", 0x20000d18},  // OpenOCD's reg
        {"(16) xPSR (/32): 0x61000000", "xpsr", 0x61000000},
        {"===== arm v7m registers", "", std::nullopt},  // OpenOCD's heading
        {"r13 4096", "sp", 4096},
        {"r14 0xfffffffd", "lr", 0xfffffffd},
        {"ip 7", "r12", 7},
        {"psp 0x20001000", "psp", 0x20001000},
        {"  # a comment", "", std::nullopt},
        {"", "", std::nullopt},
        {"r5             <unavailable>", "", std::nullopt},
        {"foo 0x1", "", std::nullopt, true},         // unknown register
        {"r16 0x1", "", std::nullopt, true},         // no such core register
        {"r1 banana", "", std::nullopt, true},       // unreadable value
        {"r1", "", std::nullopt, true},              // no value
        {"r1 0x100000000", "", std::nullopt, true},  // wider than the register
    };
    for (const LineCase& c : cases) {
        auto text = ParseRegisterText(c.line + "\n");
        EXPECT_EQ(!text.warnings.empty(), c.warns) << c.line;
        if (!c.name.empty()) {
            EXPECT_EQ(text.registers.Find(c.name), c.value) << c.line;
        } else {
            EXPECT_TRUE(text.registers.empty()) << c.line;
        }
    }
}

TEST(RegisterText, DoubleRegistersAreKeptAsTheirHalvesAndWarningsNameTheLine) {
    auto text = ParseRegisterText(
        "d1             3.2447780427439486e-05 (raw 0x3f0103113f010211)\n"
        "d2 {f = 0x0, u64 = 0x1122334455667788}\n"
        "\n"
        "bogus 1\n"
        "xpsr 0x1000000\n");
    EXPECT_EQ(text.registers.Find("s2"), 0x3f010211u);
    EXPECT_EQ(text.registers.Find("s3"), 0x3f010311u);
    EXPECT_EQ(text.registers.Find("s4"), 0x55667788u);
    EXPECT_EQ(text.registers.Find("s5"), 0x11223344u);
    EXPECT_EQ(text.registers.Psr(), 0x1000000u);
    ASSERT_EQ(text.warnings.size(), 1u);
    EXPECT_NE(text.warnings[0].find("line 4"), std::string::npos) << text.warnings[0];
}

// A register given twice with different values: the first line counts, the
// later one is left out with a warning that names both lines. The same value
// again is no conflict (gdb's `info all-registers` prints s and d registers).
TEST(RegisterText, ARegisterGivenAgainWithAnotherValueKeepsTheFirst) {
    struct Case {
        std::string text;
        std::string warning;  // empty: none
        std::string name;
        uint32_t value;
    } cases[] = {
        {"pc 0x100\nr0 1\npc 0x200\n", "line 3: pc given again (line 1)", "pc", 0x100},
        {"sp 0x20001000\nr13 0x20002000\n", "line 2: r13 given again (line 1 as sp)", "sp",
         0x20001000},
        {"r15 0x100\nPC 0x200\n", "line 2: pc given again (line 1 as r15)", "pc", 0x100},
        {"xpsr 0x61000000\ncpsr 0x600001d3\n", "line 2: cpsr given again (line 1 as xpsr)", "xpsr",
         0x61000000},
        {"s1 0x3f800000\nd0 (raw 0x4000000000000000)\n", "line 2: d0 given again (line 1 as s1)",
         "s1", 0x3f800000},
        {"d0 (raw 0x4000000000000000)\ns1 0x3f800000\n", "line 2: s1 given again (line 1 as d0)",
         "s1", 0x40000000},
        // the same value again, and the d register over singles it agrees with
        {"pc 0x100\npc 0x100\n", "", "pc", 0x100},
        {"s0 0x1\ns1 0x2\nd0 (raw 0x0000000200000001)\n", "", "s1", 2},
        {"s0 0x1\nd0 (raw 0x0000000200000001)\n", "", "s1", 2},
        {"xpsr 0x61000000\ncpsr 0x61000000\n", "", "xpsr", 0x61000000},
    };
    for (const Case& c : cases) {
        auto text = ParseRegisterText(c.text);
        if (c.warning.empty()) {
            EXPECT_TRUE(text.warnings.empty()) << c.text << text.warnings.front();
        } else {
            ASSERT_EQ(text.warnings.size(), 1u) << c.text;
            EXPECT_EQ(text.warnings[0], c.warning) << c.text;
        }
        EXPECT_EQ(text.registers.Find(c.name), c.value) << c.text;
    }
    // A d register that conflicts in one half is left out whole.
    auto text = ParseRegisterText("s1 0x5\nd0 (raw 0x0000000700000001)\n");
    EXPECT_FALSE(text.registers.Find("s0")) << "d0 was taken in part";
    // cpsr after xpsr with the same value adds no second name.
    text = ParseRegisterText("xpsr 0x61000000\ncpsr 0x61000000\n");
    EXPECT_FALSE(text.registers.Find("cpsr"));
}

TEST(RegisterText, LineEndsAndAByteOrderMark) {
    const std::string lines[] = {
        "\xEF\xBB\xBFr0 1\nr1 2\npc 3\n",  // mark in front of line 1
        "r0 1\r\nr1 2\r\npc 3\r\n",        // CR LF
        "r0 1\rr1 2\rpc 3",                // lone CR, no end at the last line
        "r0 1\r\rr1 2\n\npc 3\n",          // empty lines of either kind
    };
    for (const std::string& text : lines) {
        auto read = ParseRegisterText(text);
        EXPECT_TRUE(read.warnings.empty()) << text << read.warnings.front();
        EXPECT_EQ(read.registers.Find("r0"), 1u) << text;
        EXPECT_EQ(read.registers.Find("r1"), 2u) << text;
        EXPECT_EQ(read.registers.Find("pc"), 3u) << text;
    }
    // Line numbers count lone CRs as line ends.
    auto read = ParseRegisterText("r0 1\rbogus 2\r");
    ASSERT_EQ(read.warnings.size(), 1u);
    EXPECT_EQ(read.warnings[0].rfind("line 2: ", 0), 0u) << read.warnings[0];
}

TEST(RegisterText, WarningsAreBoundedInLengthAndNumber) {
    // A long bad line is quoted in part.
    auto text = ParseRegisterText("r1 " + std::string(100000, 'x') + "\n");
    ASSERT_EQ(text.warnings.size(), 1u);
    EXPECT_LT(text.warnings[0].size(), 200u) << text.warnings[0];
    EXPECT_NE(text.warnings[0].find("(100003 characters)"), std::string::npos) << text.warnings[0];
    text = ParseRegisterText(std::string(5000, 'q') + " 1\n");
    ASSERT_EQ(text.warnings.size(), 1u);
    EXPECT_LT(text.warnings[0].size(), 200u) << text.warnings[0];

    // A thousand bad lines: twenty warnings and a count of the rest; good
    // lines among them are still read.
    std::string many = "pc 0x100\n";
    for (int i = 0; i < 1000; ++i)
        many += "bogus " + std::to_string(i) + "\n";
    many += "r0 7\n";
    text = ParseRegisterText(many);
    ASSERT_EQ(text.warnings.size(), 21u);
    EXPECT_EQ(text.warnings[0].rfind("line 2: ", 0), 0u) << text.warnings[0];
    EXPECT_EQ(text.warnings[20], "and 980 more lines like these");
    EXPECT_EQ(text.registers.Find("r0"), 7u);
}

class ScratchFile {
  public:
    explicit ScratchFile(const std::string& name)
        : path_(std::filesystem::temp_directory_path() /
                (name + "-" + std::to_string(::getpid()))) {}
    ~ScratchFile() { std::filesystem::remove(path_); }
    const std::filesystem::path& path() const { return path_; }
    void Write(const std::vector<uint8_t>& bytes) const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

  private:
    std::filesystem::path path_;
};

TEST(RegisterFile, IsRefusedUnreadWhenLargerThanARegisterDump) {
    ScratchFile file("velto-regs");
    // At the bound it is read; one byte more, or a sparse gigabyte, is not.
    std::string text = "pc 0x100\n";
    text.resize(64 * 1024, '\n');
    file.Write(std::vector<uint8_t>(text.begin(), text.end()));
    auto read = ReadRegisterFile(file.path());
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->registers.Find("pc"), 0x100u);
    for (uint64_t size : {uint64_t{64 * 1024 + 1}, uint64_t{1} << 30}) {
        std::filesystem::resize_file(file.path(), size);
        read = ReadRegisterFile(file.path());
        ASSERT_FALSE(read) << size;
        EXPECT_EQ(read.error().message,
                  "'" + file.path().string() + "' is " + std::to_string(size) +
                      " bytes, more than a register file holds (65536 bytes at most)");
    }
    std::filesystem::remove(file.path());
    read = ReadRegisterFile(file.path());
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find("No such file"), std::string::npos) << read.error().message;
}

// One note of a core file: its owner, type and contents.
struct Note {
    std::string owner;
    uint32_t type = 0;
    std::vector<uint8_t> desc;
};

constexpr uint32_t kPrStatus = 1;
constexpr uint32_t kArmVfp = 0x400;

void Put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// An elf_prstatus of 32-bit Arm with pr_reg = base, base + 1, ...
Note PrStatus(uint32_t base, std::string owner = "CORE") {
    Note note{std::move(owner), kPrStatus, std::vector<uint8_t>(72)};
    for (uint32_t i = 0; i < 18; ++i)
        Put32(note.desc, base + i);
    Put32(note.desc, 0);  // pr_fpvalid
    return note;
}

// d0-d31 and fpscr, with s[i] = base + i.
Note ArmVfp(uint32_t base, std::string owner = "LINUX") {
    Note note{std::move(owner), kArmVfp, {}};
    for (uint32_t i = 0; i < 64; ++i)
        Put32(note.desc, base + i);
    Put32(note.desc, base + 0xF5C);
    return note;
}

// A little ELF32 core file: one PT_LOAD of bytes at loadAddress and, when
// there are notes, one PT_NOTE holding them in order.
void WriteCore(const ScratchFile& file, uint32_t loadAddress, const std::vector<uint8_t>& bytes,
               const std::vector<Note>& notes) {
    std::vector<uint8_t> noteBytes;
    for (const Note& note : notes) {
        Put32(noteBytes, static_cast<uint32_t>(note.owner.size() + 1));
        Put32(noteBytes, static_cast<uint32_t>(note.desc.size()));
        Put32(noteBytes, note.type);
        noteBytes.insert(noteBytes.end(), note.owner.begin(), note.owner.end());
        noteBytes.resize((noteBytes.size() + 1 + 3) & ~size_t{3});
        noteBytes.insert(noteBytes.end(), note.desc.begin(), note.desc.end());
        noteBytes.resize((noteBytes.size() + 3) & ~size_t{3});
    }
    const uint32_t phnum = notes.empty() ? 1 : 2;
    const uint32_t phoff = 52;
    const uint32_t dataAt = phoff + 32 * phnum;
    std::vector<uint8_t> out(dataAt);
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(out.data(), ident, 16);
    auto set16 = [&](size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); };
    auto set32 = [&](size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    set16(16, 4);   // ET_CORE
    set16(18, 40);  // EM_ARM
    set32(20, 1);
    set32(28, phoff);
    set16(40, 52);
    set16(42, 32);
    set16(44, static_cast<uint16_t>(phnum));
    set32(phoff + 0, 1);  // PT_LOAD
    set32(phoff + 4, dataAt);
    set32(phoff + 8, loadAddress);
    set32(phoff + 16, static_cast<uint32_t>(bytes.size()));
    set32(phoff + 20, static_cast<uint32_t>(bytes.size()));
    if (!notes.empty()) {
        set32(phoff + 32 + 0, 4);  // PT_NOTE
        set32(phoff + 32 + 4, dataAt + static_cast<uint32_t>(bytes.size()));
        set32(phoff + 32 + 16, static_cast<uint32_t>(noteBytes.size()));
    }
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.insert(out.end(), noteBytes.begin(), noteBytes.end());
    file.Write(out);
}

std::optional<CpuRegisters> NotesOf(const std::vector<Note>& notes) {
    ScratchFile file("velto-notes.core");
    WriteCore(file, 0x20000000, {1, 2, 3, 4}, notes);
    auto core = velto::ElfFile::Open(file.path());
    EXPECT_TRUE(core) << core.error().message;
    if (!core)
        return std::nullopt;
    auto read = CoreRegisters(*core);
    EXPECT_TRUE(read) << read.error().message;
    return read ? *read : std::nullopt;
}

TEST(CoreNotes, RegistersComeFromPrStatusAndACoreWithoutNotesHasNone) {
    auto regs = NotesOf({PrStatus(0x1000)});
    ASSERT_TRUE(regs);
    EXPECT_EQ(regs->Find("r0"), 0x1000u);
    EXPECT_EQ(regs->Find("sp"), 0x100du);
    EXPECT_EQ(regs->Find("pc"), 0x100fu);
    EXPECT_EQ(regs->Psr(), 0x1010u);
    EXPECT_FALSE(regs->Find("s0"));
    EXPECT_FALSE(NotesOf({}));
}

// The running thread is the first NT_PRSTATUS; its FPU state is the
// NT_ARM_VFP among the notes after it, never another thread's, and only
// notes of the owners that define them count.
TEST(CoreNotes, TheFpuStateIsTheChosenThreadsAndOwnersAreChecked) {
    const Note other{"GNU", 3, {1, 2, 3, 4}};
    struct Case {
        const char* what;
        std::vector<Note> notes;
        std::optional<uint32_t> r0;  // none: no registers at all
        std::optional<uint32_t> s0;
    } cases[] = {
        {"two threads, each with its FPU state",
         {PrStatus(0x1000), other, ArmVfp(0xA000), PrStatus(0x2000), ArmVfp(0xB000)},
         0x1000,
         0xA000},
        {"only the second thread has FPU state",
         {PrStatus(0x1000), PrStatus(0x2000), ArmVfp(0xB000)},
         0x1000,
         std::nullopt},
        {"FPU state before any thread", {ArmVfp(0xB000), PrStatus(0x1000)}, 0x1000, std::nullopt},
        {"a status of another owner",
         {PrStatus(0x1000, "LINUX"), PrStatus(0x2000)},
         0x2000,
         std::nullopt},
        {"only a status of another owner", {PrStatus(0x1000, "CORES")}, std::nullopt, std::nullopt},
        {"FPU state of another owner",
         {PrStatus(0x1000), ArmVfp(0xA000, "CORE"), ArmVfp(0xC000)},
         0x1000,
         0xC000},
    };
    for (const Case& c : cases) {
        const auto regs = NotesOf(c.notes);
        ASSERT_EQ(regs.has_value(), c.r0.has_value()) << c.what;
        if (!regs)
            continue;
        EXPECT_EQ(regs->Find("r0"), c.r0) << c.what;
        EXPECT_EQ(regs->Find("s0"), c.s0) << c.what;
        if (c.s0) {
            EXPECT_EQ(regs->Find("s31"), *c.s0 + 31) << c.what;
            EXPECT_EQ(regs->Find("fpscr"), *c.s0 + 0xF5C) << c.what;
        }
    }
}

// Notes are kilobytes: a note segment of more than 16 MiB is refused before
// it is read, here one of a sparse file.
TEST(CoreNotes, AHugeNoteSegmentIsRefusedUnread) {
    ScratchFile file("velto-huge-notes.core");
    WriteCore(file, 0x20000000, {1, 2, 3, 4}, {PrStatus(0x1000)});
    const uint32_t noteSize = (16u << 20) + 4;
    {
        std::fstream out(file.path(), std::ios::in | std::ios::out | std::ios::binary);
        out.seekp(52 + 32 + 16);  // the PT_NOTE's p_filesz
        out.write(reinterpret_cast<const char*>(&noteSize), 4);
    }
    std::filesystem::resize_file(file.path(), 52 + 2 * 32 + 4 + noteSize);
    auto core = velto::ElfFile::Open(file.path());
    ASSERT_TRUE(core) << core.error().message;
    auto read = CoreRegisters(*core);
    ASSERT_FALSE(read);
    EXPECT_NE(read.error().message.find("has notes of 16777220 bytes at offset 0x78, more than a "
                                        "core file's notes hold"),
              std::string::npos)
        << read.error().message;
}

}  // namespace
