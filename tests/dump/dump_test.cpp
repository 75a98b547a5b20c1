// The crash-dump stub: the register text it reads, the register notes of
// core files, and its replies as the proxy's GDB client sees them through
// the in-process link.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "host/dump/cpu_registers.h"
#include "host/dump/dump_stub.h"
#include "host/gdb/client.h"

namespace {

using velto::dump::CoreRegisters;
using velto::dump::CpuRegisters;
using velto::dump::ParseRegisterText;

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

// A little ELF32 core file: one PT_LOAD, and an NT_PRSTATUS note when
// registers are given.
std::filesystem::path WriteCore(const std::string& name, uint32_t loadAddress,
                                const std::vector<uint8_t>& bytes,
                                const std::optional<std::array<uint32_t, 18>>& regs) {
    std::vector<uint8_t> note;
    auto put32 = [](std::vector<uint8_t>& out, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    if (regs) {
        put32(note, 5);            // namesz "CORE\0"
        put32(note, 72 + 72 + 4);  // descsz of elf_prstatus
        put32(note, 1);            // NT_PRSTATUS
        for (char c : std::string("CORE\0\0\0\0", 8))
            note.push_back(static_cast<uint8_t>(c));
        note.resize(note.size() + 72);
        for (uint32_t r : *regs)
            put32(note, r);
        put32(note, 0);  // pr_fpvalid
    }
    const uint32_t phnum = regs ? 2 : 1;
    const uint32_t phoff = 52;
    const uint32_t dataAt = phoff + 32 * phnum;
    std::vector<uint8_t> file(dataAt);
    const uint8_t ident[16] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    std::memcpy(file.data(), ident, 16);
    auto set16 = [&](size_t at, uint16_t v) { std::memcpy(file.data() + at, &v, 2); };
    auto set32 = [&](size_t at, uint32_t v) { std::memcpy(file.data() + at, &v, 4); };
    set16(16, 4);   // ET_CORE
    set16(18, 40);  // EM_ARM
    set32(20, 1);
    set32(28, phoff);
    set16(40, 52);
    set16(42, 32);
    set16(44, static_cast<uint16_t>(phnum));
    // PT_LOAD
    set32(phoff + 0, 1);
    set32(phoff + 4, dataAt);
    set32(phoff + 8, loadAddress);
    set32(phoff + 16, static_cast<uint32_t>(bytes.size()));
    set32(phoff + 20, static_cast<uint32_t>(bytes.size()));
    if (regs) {
        set32(phoff + 32 + 0, 4);  // PT_NOTE
        set32(phoff + 32 + 4, dataAt + static_cast<uint32_t>(bytes.size()));
        set32(phoff + 32 + 16, static_cast<uint32_t>(note.size()));
    }
    file.insert(file.end(), bytes.begin(), bytes.end());
    file.insert(file.end(), note.begin(), note.end());
    auto path = std::filesystem::temp_directory_path() /
                (name + "-" + std::to_string(::getpid()) + ".core");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
    return path;
}

TEST(CoreNotes, RegistersComeFromPrStatusAndACoreWithoutNotesHasNone) {
    std::array<uint32_t, 18> regs{};
    for (uint32_t i = 0; i < 18; ++i)
        regs[i] = 0x1000 + i;
    auto with = WriteCore("with-notes", 0x20000000, {1, 2, 3, 4}, regs);
    auto without = WriteCore("no-notes", 0x20000000, {1, 2, 3, 4}, std::nullopt);
    auto core = velto::ElfFile::Open(with);
    ASSERT_TRUE(core) << core.error().message;
    auto read = CoreRegisters(*core);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_TRUE(read->has_value());
    EXPECT_EQ((*read)->Find("r0"), 0x1000u);
    EXPECT_EQ((*read)->Find("sp"), 0x100du);
    EXPECT_EQ((*read)->Find("pc"), 0x100fu);
    EXPECT_EQ((*read)->Psr(), 0x1010u);

    auto bare = velto::ElfFile::Open(without);
    ASSERT_TRUE(bare) << bare.error().message;
    auto none = CoreRegisters(*bare);
    ASSERT_TRUE(none) << none.error().message;
    EXPECT_FALSE(none->has_value());
    std::filesystem::remove(with);
    std::filesystem::remove(without);
}

// The stub over a dump of 16 bytes of RAM at 0x20000000 and a program
// image at 0, as the proxy's client sees it.
class DumpStubTest : public testing::Test {
  protected:
    velto::gdb::Client Connect(velto::CpuPort port, std::optional<CpuRegisters> registers) {
        auto dump = std::make_shared<velto::dump::Dump>();
        dump->memory = std::make_unique<velto::ImageMemory>();
        velto::Region ram{0x20000000, std::vector<uint8_t>(16), "ram"};
        for (size_t i = 0; i < ram.bytes.size(); ++i)
            ram.bytes[i] = static_cast<uint8_t>(0xa0 + i);
        EXPECT_TRUE(dump->memory->AddImage(std::move(ram)));
        EXPECT_TRUE(dump->memory->AddProgram({0, std::vector<uint8_t>(8, 0x11), "program"}));
        dump->port = port;
        dump->registers = std::move(registers);
        velto::gdb::ClientOptions options;
        options.replyTimeout = velto::gdb::Millis(10000);
        auto client = velto::gdb::Client::Over(
            std::make_unique<velto::dump::DumpServer>(
                dump, [this](const std::string& line) { log.push_back(line); }),
            options);
        EXPECT_TRUE(client) << client.error().message;
        return std::move(*client);
    }

    std::vector<std::string> log;
};

TEST_F(DumpStubTest, DescribesThePortAndServesMemoryAndRegisters) {
    CpuRegisters regs;
    regs.Set("r0", 0x12345678);
    regs.Set("pc", 0x1a4);
    regs.Set("xpsr", 0x61000000);
    regs.Set("s2", 0x3f800000);
    regs.Set("s3", 0x40000000);
    auto client = Connect({true, true}, regs);
    EXPECT_EQ(client.state(), velto::gdb::TargetState::kHalted);
    const auto& desc = client.description();
    ASSERT_NE(desc.Find("xpsr"), nullptr);
    EXPECT_EQ(desc.Find("xpsr")->regnum, 25u);
    ASSERT_NE(desc.Find("d1"), nullptr);
    EXPECT_EQ(desc.Find("d1")->bitsize, 64u);
    EXPECT_NE(desc.Find("fpscr"), nullptr);

    // Memory: the RAM image, the program, and nothing invented past them.
    std::array<uint8_t, 32> buffer{};
    auto n = client.Read(0x2000000c, buffer);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 4u);
    EXPECT_EQ(buffer[0], 0xac);
    auto outside = client.Read(0x30000000, buffer);
    ASSERT_TRUE(outside) << outside.error().message;
    EXPECT_EQ(*outside, 0u);
    EXPECT_EQ(client.Transact("m30000000,4").value(), "E14");
    EXPECT_EQ(client.Transact("m4,8").value(), "11111111");

    // Registers: known ones, and 'x' digits for the rest.
    auto g = client.ReadAllRegistersHex();
    ASSERT_TRUE(g) << g.error().message;
    EXPECT_EQ(g->size(), 17u * 8);
    EXPECT_EQ(g->substr(0, 8), "78563412");
    EXPECT_EQ(g->substr(8, 8), "xxxxxxxx");
    EXPECT_EQ(g->substr(15 * 8, 8), "a4010000");
    EXPECT_EQ(g->substr(16 * 8, 8), "00000061");
    EXPECT_EQ(client.Transact("p1b").value(), "0000803f00000040");  // d1 = s2, s3
    EXPECT_EQ(client.Transact("p1a").value(), std::string(16, 'x'));
    EXPECT_EQ(client.Transact("p50").value(), "E01");

    // gdb's reads of FPCCR and FPCAR, which this dump lacks: refused, and
    // the log says once how to take them.
    EXPECT_EQ(client.Transact("mE000EF34,4").value(), "E14");
    EXPECT_EQ(client.Transact("mE000EF00,40").value(), "E14");
    client.Close();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("--mem 0xE000EF34=FILE"), std::string::npos) << log[0];
}

TEST_F(DumpStubTest, RefusesToRunOrWriteAndSaysWhy) {
    auto client = Connect({false, false}, std::nullopt);
    ASSERT_NE(client.description().Find("cpsr"), nullptr);
    EXPECT_EQ(client.description().Find("d0"), nullptr);
    EXPECT_EQ(client.ReadAllRegistersHex().value(), std::string(17 * 8, 'x'));
    for (const char* run : {"c", "s", "C05", "S05", "vCont;c", "vCont;s:1"}) {
        EXPECT_EQ(client.Transact(run).value(), "E.a crash dump cannot run or step") << run;
    }
    EXPECT_EQ(client.Transact("Z0,100,2").value().rfind("E.", 0), 0u);
    EXPECT_EQ(client.Transact("M20000000,1:00").value(), "E.a crash dump cannot be written");
    EXPECT_EQ(client.Transact("P0=00000000").value(), "E.a crash dump cannot be written");
    // Monitor commands: a console line naming the proxy's own, then an error.
    EXPECT_EQ(client.Transact("qRcmd,7265736574").value(), "E01");
    EXPECT_NE(client.TakeConsoleOutput().find("monitor velto help"), std::string::npos);
    // The state is unchanged: the target is stopped.
    EXPECT_EQ(client.Transact("?").value(), "T05");
    // No FPU on this port: nothing to say of its FP context.
    EXPECT_EQ(client.Transact("mE000EF34,4").value(), "E14");
    client.Close();
    // Each kind of refusal is logged once.
    EXPECT_EQ(log.size(), 3u);
}

}  // namespace
