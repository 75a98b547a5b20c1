// SPDX-License-Identifier: Apache-2.0
// The fault decoder over a table of status register values, and the fault
// context note as a core file carries it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixture_support.h"
#include "host/fault/fault_context.h"
#include "host/fault/fault_decode.h"
#include "host/memory.h"

namespace {

using velto::fault::Decode;
using velto::fault::FaultContext;
using velto::fault::Field;

// Checks the fault decoder from raw register values to the text, address and mode it reports, and
// the reader that takes such values from a core file's note. A table row becomes a fault context
// in two layers, first the status registers read from an image of the System Control Block if the
// row has one, then the row's own field values. The decoder turns that context into a result which
// is compared with the row's expectations. Two further tests cover what the decoder says when a
// value is absent, and how the note reader tells a good note, a malformed one and none apart.
struct Case {
    const char* name;
    // Passed to Decode because the same exception number means different things on the two
    // profiles: 3 is a HardFault in the M-profile rows but a prefetch abort in the ARMv7 row that
    // sets this to false.
    bool mProfile;
    std::vector<std::pair<Field, uint32_t>> values;
    std::string summary;
    std::vector<std::string> reasons;
    // Compared in every row, unlike the mode, so std::nullopt demands that the decoder gives no
    // address even where the row supplies a BFAR or DFAR value.
    std::optional<uint32_t> address;
    std::string mode;  // checked when not empty
    // A live target (or a probe's image): blocks of words at addresses,
    // read as the report reads the System Control Block when no note has it.
    std::vector<std::pair<uint32_t, std::vector<uint32_t>>> scb = {};
};

// Builds the decoder's input for one row. With no blocks in scb the context holds just the listed
// values, so fields left out of the row stay unknown rather than zero.
FaultContext Context(const Case& c) {
    FaultContext context;
    if (!c.scb.empty()) {
        velto::ImageMemory memory;
        for (const auto& [address, words] : c.scb) {
            // Blocks become separate images, so the addresses between them stay unreadable. In the
            // probe rows six words from 0xE000ED28 end at 0xE000ED40, which leaves out ID_PFR1 at
            // 0xE000ED44.
            EXPECT_TRUE(memory.AddImage({address, fixture::Words(words), "scb"}));
        }
        auto read = velto::fault::ReadScbFaultRegisters(memory);
        // A non-fatal check, since gtest's ASSERT macros cannot be used in a function that returns
        // a value. After a failed read the row goes on with an empty context.
        EXPECT_TRUE(read) << c.name;
        if (read) {
            context = *read;
        }
    }
    // Must come after the block above, which replaces the whole context. This layer adds what the
    // System Control Block image does not give, such as the exception number and EXC_RETURN in the
    // live rows, and would override a field set by both.
    for (const auto& [field, value] : c.values) {
        context.Set(field, value);
    }
    return context;
}

// The words of a live Cortex-M's System Control Block from CPUID on: CFSR,
// HFSR, ID_PFR1 and SFSR given, the rest zero as a target reads them.
std::vector<uint32_t> Scb(uint32_t cfsr, uint32_t hfsr, uint32_t idPfr1, uint32_t sfsr) {
    // 0x100 bytes make 64 words, indexed by byte offset from 0xE000ED00 divided by 4. CFSR at
    // offset 0x28 is thus word 10, address 0xE000ED28.
    std::vector<uint32_t> words(0x100 / 4, 0);
    words[0x28 / 4] = cfsr;
    words[0x2C / 4] = hfsr;
    // Bits 4 to 7 tell whether the Security Extension is there. The live rows pass 0x200 (none)
    // and 0x210 (present), and a security state is expected in the mode for the second alone.
    words[0x44 / 4] = idPfr1;
    words[0xE4 / 4] = sfsr;
    return words;
}

TEST(FaultDecode, ClassReasonsAddressAndMode) {
    // Several rows carry a decoy value. CFSR 0x00008200 has bit 15 (BFAR valid) and bit 9 (precise
    // error) set, so BFAR is the address and the MMFAR beside it must be ignored; 0x00000400 has
    // bit 10 but not bit 15, so its BFAR must not be reported. In EXC_RETURN, 0xFFFFFFFD has bit 6
    // set and 0xFFFFFFBC has it clear, which means secure or non-secure only on a core with the
    // Security Extension. For DFSR, 0x3B splits into status 0xB and domain 3, and bit 11 in 0x808
    // marks a write.
    const Case cases[] = {
        {"undefined instruction escalated",
         true,
         {{Field::kArchitecture, 7},
          {Field::kException, 3},
          {Field::kCfsr, 0x00010000},
          {Field::kHfsr, 0x40000000},
          {Field::kExcReturn, 0xFFFFFFFD}},
         "HardFault, forced: escalated from UsageFault",
         {"forced: a configurable fault escalated", "undefined instruction"},
         std::nullopt,
         "thread mode, process stack (PSP)"},
        {"precise bus error with BFAR",
         true,
         {{Field::kException, 3},
          {Field::kCfsr, 0x00008200},
          {Field::kHfsr, 0x40000000},
          {Field::kBfar, 0x60000000},
          {Field::kMmfar, 0x12345678},
          {Field::kExcReturn, 0xFFFFFFF9}},
         "HardFault, forced: escalated from BusFault",
         {"forced: a configurable fault escalated", "precise data bus error"},
         0x60000000,
         "thread mode, main stack (MSP)"},
        {"BFAR without its valid bit is no address",
         true,
         {{Field::kException, 5}, {Field::kCfsr, 0x00000400}, {Field::kBfar, 0x60000000}},
         "BusFault",
         {"imprecise bus error: the PC is past the faulting store"},
         std::nullopt,
         ""},
        {"MemManage with MMFAR, from handler mode",
         true,
         {{Field::kException, 4},
          {Field::kCfsr, 0x00000082},
          {Field::kMmfar, 0x20001000},
          {Field::kBfar, 0x60000000},
          {Field::kExcReturn, 0xFFFFFFF1}},
         "MemManage",
         {"data access violation (MPU)"},
         0x20001000,
         "handler mode, main stack (MSP)"},
        {"divide by zero and an unaligned access",
         true,
         {{Field::kException, 6}, {Field::kCfsr, 0x03000000}},
         "UsageFault",
         {"unaligned access", "divide by zero"},
         std::nullopt,
         ""},
        {"ARMv8-M stack limit on the process stack, non-secure",
         true,
         {{Field::kArchitecture, 8},
          {Field::kFlags, 0x4},
          {Field::kException, 3},
          {Field::kCfsr, 0x00100000},
          {Field::kHfsr, 0x40000000},
          {Field::kSfsr, 0},
          {Field::kExcReturn, 0xFFFFFFBC}},
         "HardFault, forced: escalated from UsageFault",
         {"forced: a configurable fault escalated", "stack overflow (PSPLIM)"},
         std::nullopt,
         "thread mode, process stack (PSP), non-secure"},
        {"SecureFault with SFAR",
         true,
         {{Field::kArchitecture, 8},
          {Field::kFlags, 0xC},
          {Field::kException, 7},
          {Field::kSfsr, 0x48},
          {Field::kSfar, 0x10000000},
          {Field::kExcReturn, 0xFFFFFFFD}},
         "SecureFault",
         {"attribution unit violation: non-secure access to secure memory"},
         0x10000000,
         "thread mode, process stack (PSP), secure"},
        {"ARMv7-M live: SFSR is a reserved word read as zero, no security state",
         true,
         {{Field::kException, 3}, {Field::kExcReturn, 0xFFFFFFFD}},
         "HardFault, forced: escalated from UsageFault",
         {"forced: a configurable fault escalated", "undefined instruction"},
         std::nullopt,
         "thread mode, process stack (PSP)",
         {{0xE000ED00, Scb(0x00010000, 0x40000000, 0x00000200, 0)}}},
        {"ARMv8-M live with the Security Extension: the state from EXC_RETURN",
         true,
         {{Field::kException, 3}, {Field::kExcReturn, 0xFFFFFFBC}},
         "HardFault, forced: escalated from UsageFault",
         {"forced: a configurable fault escalated", "stack overflow (PSPLIM)"},
         std::nullopt,
         "thread mode, process stack (PSP), non-secure",
         {{0xE000ED00, Scb(0x00100000, 0x40000000, 0x00000210, 0)}}},
        {"probe image without ID_PFR1: a zero SFSR is no security state",
         true,
         {{Field::kException, 3}, {Field::kExcReturn, 0xFFFFFFFD}},
         "HardFault, forced: escalated from UsageFault",
         {"forced: a configurable fault escalated", "undefined instruction"},
         std::nullopt,
         "thread mode, process stack (PSP)",
         {{0xE000ED28, {0x00010000, 0x40000000, 0, 0, 0, 0}}, {0xE000EDE4, {0, 0}}}},
        {"probe image without ID_PFR1 and a SecureFault's SFSR",
         true,
         {{Field::kException, 7}, {Field::kExcReturn, 0xFFFFFFFD}},
         "SecureFault",
         {"attribution unit violation: non-secure access to secure memory"},
         0x10000000,
         "thread mode, process stack (PSP), secure",
         {{0xE000ED28, {0, 0, 0, 0, 0, 0}}, {0xE000EDE4, {0x48, 0x10000000}}}},
        {"invalid state and a vector table read",
         true,
         {{Field::kException, 3}, {Field::kCfsr, 0x00020000}, {Field::kHfsr, 0x00000002}},
         "HardFault",
         {"bus fault on a vector table read", "invalid state: Thumb bit clear"},
         std::nullopt,
         ""},
        {"probe dump without IPSR: the class from the status",
         true,
         {{Field::kCfsr, 0x02000000}, {Field::kHfsr, 0x40000000}},
         "HardFault, forced: escalated from UsageFault",
         {"forced: a configurable fault escalated", "divide by zero"},
         std::nullopt,
         ""},
        {"ARMv6-M: a HardFault and nothing more",
         true,
         {{Field::kArchitecture, 6}, {Field::kException, 3}, {Field::kExcReturn, 0xFFFFFFFD}},
         "HardFault",
         {},
         std::nullopt,
         "thread mode, process stack (PSP)"},
        {"SysTick is no fault",
         true,
         {{Field::kException, 15}, {Field::kCfsr, 0}, {Field::kHfsr, 0}},
         "no fault: the CPU was in SysTick",
         {},
         std::nullopt,
         ""},
        {"nothing known",
         true,
         {},
         "no fault: the dump holds no fault context",
         {},
         std::nullopt,
         ""},
        {"ARMv7 data abort on a write, with DFAR",
         false,
         {{Field::kArchitecture, 0x107},
          {Field::kException, 4},
          {Field::kDfsr, 0x00000808},
          {Field::kDfar, 0xF0000000},
          {Field::kSpsr, 0x6000001F}},
         "data abort",
         {"synchronous external abort", "on a write"},
         0xF0000000,
         "system mode, ARM state"},
        {"ARMv7 asynchronous abort: DFAR is not the address",
         false,
         {{Field::kArchitecture, 0x107},
          {Field::kException, 4},
          {Field::kDfsr, 0x00000406},
          {Field::kDfar, 0xF0000000}},
         "data abort",
         {"asynchronous external abort: the PC is past the faulting access", "on a read"},
         std::nullopt,
         ""},
        {"ARMv5 domain fault (page) with the domain",
         false,
         {{Field::kArchitecture, 0x105},
          {Field::kException, 4},
          {Field::kDfsr, 0x0000003B},
          {Field::kDfar, 0x00400000},
          {Field::kSpsr, 0x60000033}},
         "data abort",
         {"domain fault (page)", "domain 3"},
         0x00400000,
         "supervisor mode, Thumb state"},
        {"ARMv7 prefetch abort with IFAR",
         false,
         {{Field::kArchitecture, 0x107},
          {Field::kException, 3},
          {Field::kIfsr, 0x00000005},
          {Field::kIfar, 0x80000000}},
         "prefetch abort",
         {"translation fault (section)"},
         0x80000000,
         ""},
        {"ARM undefined instruction",
         false,
         {{Field::kArchitecture, 0x105}, {Field::kException, 1}, {Field::kSpsr, 0x60000010}},
         "undefined instruction",
         {},
         std::nullopt,
         "user mode, ARM state"},
        {"an assertion in thread mode",
         true,
         {{Field::kException, 0}, {Field::kAssertLine, 42}, {Field::kAssertMessage, 0x100}},
         "assertion failed",
         {"assertion failed"},
         std::nullopt,
         ""},
    };
    for (const Case& c : cases) {
        const auto fault = Decode(Context(c), c.mProfile);
        EXPECT_EQ(fault.summary, c.summary) << c.name;
        // The order counts as well as the content: HFSR reasons come before CFSR ones, and CFSR
        // 0x03000000 gives bit 24 (unaligned) before bit 25 (divide by zero).
        EXPECT_EQ(fault.reasons, c.reasons) << c.name;
        EXPECT_EQ(fault.address, c.address) << c.name;
        if (!c.mode.empty()) {
            EXPECT_EQ(fault.mode, c.mode) << c.name;
        }
        // rfind with position 0 is a prefix test, so the expected flag follows from the expected
        // summary. "no fault: the CPU was in SysTick" wants present to be false, while "assertion
        // failed" wants it true although the exception number is 0.
        EXPECT_EQ(fault.present, c.summary.rfind("no fault", 0) != 0) << c.name;
    }
}

// A missing value has to be named in the unknown list, not silently dropped: first a core without
// any status registers, then a status that points to an address the context does not hold.
TEST(FaultDecode, SaysWhatTheContextLacks) {
    FaultContext v6;
    v6.Set(Field::kArchitecture, 6);
    v6.Set(Field::kException, 3);
    const auto fault = Decode(v6, true);
    // Fatal, because indexing an empty vector on the next line would be undefined behaviour.
    ASSERT_FALSE(fault.unknown.empty());
    EXPECT_NE(fault.unknown[0].find("ARMv6-M has no fault status registers"), std::string::npos);

    FaultContext noBfar;
    noBfar.Set(Field::kException, 5);
    // Bit 15 declares BFAR valid, yet no BFAR is set. The decoder must leave the address empty and
    // name the register as unknown instead of reporting zero.
    noBfar.Set(Field::kCfsr, 0x00008200);
    const auto bus = Decode(noBfar, true);
    EXPECT_FALSE(bus.address);
    EXPECT_NE(bus.unknown.at(0).find("BFAR"), std::string::npos);
}

// ReadFaultNote has three outcomes, all covered here: a context, an error for a note it cannot
// read, and success with an empty optional when the core has no such note.
TEST(FaultNote, ReadsPairsAndRefusesWhatItCannotRead) {
    fixture::Scratch scratch;
    // Writes a core with one small RAM block and the given words as its note, then opens it again,
    // so the note passes through a real ELF file.
    const auto core = [&](const std::string& name, const std::vector<uint32_t>& desc) {
        const auto path = scratch.Dir() / name;
        fixture::WriteCore(path, {{0x20000000, {1, 2, 3, 4}, "ram"}},
                           fixture::Note("VELTO", 1, fixture::Words(desc)));
        return velto::ElfFile::Open(path);
    };
    // The words are version 1, a count of 3, then three id and value pairs: 5 is the exception
    // with value 3, 6 is CFSR with 0x10000, and 99 is an id with no field here.
    auto good = core("good.core", {1, 3, 5, 3, 6, 0x10000, 99, 7});
    ASSERT_TRUE(good) << good.error().message;
    auto note = velto::fault::ReadFaultNote(*good);
    ASSERT_TRUE(note) << note.error().message;
    ASSERT_TRUE(note->has_value());
    EXPECT_EQ((*note)->Get(Field::kException), 3u);
    EXPECT_EQ((*note)->Get(Field::kCfsr), 0x10000u);
    EXPECT_EQ((*note)->values().at(99), 7u);  // an id of a later writer is kept
    // A field that no pair mentions is absent, which callers can tell from one stored as zero.
    EXPECT_FALSE((*note)->Has(Field::kHfsr));

    // One flaw per note: a version other than 1, a count of 5 with a single pair behind it, and a
    // note that ends before its count.
    for (const auto& [name, desc] : std::vector<std::pair<std::string, std::vector<uint32_t>>>{
             {"version2.core", {2, 0}}, {"overcount.core", {1, 5, 5, 3}}, {"short.core", {1}}}) {
        auto bad = core(name, desc);
        // The ELF file itself must open, so that the refusal checked next comes from reading the
        // note.
        ASSERT_TRUE(bad) << bad.error().message;
        EXPECT_FALSE(velto::fault::ReadFaultNote(*bad)) << name;
    }

    const auto bare = scratch.Dir() / "bare.core";
    fixture::WriteCore(bare, {{0x20000000, {1, 2, 3, 4}, "ram"}});
    auto none = velto::ElfFile::Open(bare);
    ASSERT_TRUE(none);
    // A core without the note is normal input, so the call succeeds and it is the optional inside
    // that is empty.
    auto absent = velto::fault::ReadFaultNote(*none);
    ASSERT_TRUE(absent);
    EXPECT_FALSE(absent->has_value());
}

}  // namespace
