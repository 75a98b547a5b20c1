// Target memory from the ELF's contents, RAM images and core files.
#include <gtest/gtest.h>

#include <array>

#include "fixture_support.h"
#include "host/memory.h"

namespace {

using velto::ElfFile;
using velto::ImageMemory;
using velto::Region;

Region Bytes(uint32_t address, std::vector<uint8_t> bytes, std::string origin = "test") {
    return Region{address, std::move(bytes), std::move(origin)};
}

std::vector<uint8_t> Read(ImageMemory& memory, uint32_t address, size_t count) {
    std::vector<uint8_t> out(count, 0xEE);
    out.resize(*memory.Read(address, out));
    return out;
}

ImageMemory ProgramOf(const std::string& name) {
    auto elf = ElfFile::Open(fixture::Path(name + ".elf"));
    EXPECT_TRUE(elf.ok()) << elf.error().message;
    auto segments = velto::LoadSegments(*elf);
    EXPECT_TRUE(segments.ok()) << segments.error().message;
    ImageMemory memory;
    for (auto& segment : *segments) {
        EXPECT_TRUE(memory.AddProgram(std::move(segment)).ok());
    }
    return memory;
}

// Flash contents (a task name) and initialised RAM are there; uninitialised
// RAM (.bss) and RAM that the firmware file leaves to the target are not.
TEST(ElfMemory, LoadableContentsOnly) {
    ImageMemory full = ProgramOf("m3");
    const uint32_t task = fixture::Address("m3", "Task_Main");
    std::array<uint8_t, 4> word{};
    ASSERT_EQ(*full.Read(task + 32, word), 4u);  // Name
    const uint32_t name = word[0] | word[1] << 8 | word[2] << 16 | word[3] << 24;
    EXPECT_EQ(Read(full, name, 5), (std::vector<uint8_t>{'M', 'a', 'i', 'n', 0}));
    EXPECT_EQ(*full.Read(fixture::Address("m3", "OS_Scratch"), word), 0u);

    ImageMemory firmware = ProgramOf("m3_fw");
    EXPECT_EQ(*firmware.Read(task, word), 0u);
    EXPECT_EQ(Read(firmware, name, 5), (std::vector<uint8_t>{'M', 'a', 'i', 'n', 0}));
}

TEST(ElfMemory, RamImageCompletesTheFirmware) {
    ImageMemory memory = ProgramOf("m3_fw");
    auto image = velto::RawImage(0x20000000, fixture::Path("m3_ram.bin"));
    ASSERT_TRUE(image.ok());
    ASSERT_TRUE(memory.AddImage(std::move(*image)).ok());
    ImageMemory full = ProgramOf("m3");
    const uint32_t global = fixture::Address("m3", "OS_Global");
    EXPECT_EQ(Read(memory, global, 20), Read(full, global, 20));
}

TEST(ImageMemoryRead, ImagesHideTheProgramAndReadsStopAtGaps) {
    ImageMemory memory;
    ASSERT_TRUE(memory.AddProgram(Bytes(0x100, {1, 2, 3, 4, 5, 6, 7, 8})).ok());
    ASSERT_TRUE(memory.AddImage(Bytes(0x102, {0xA, 0xB})).ok());
    ASSERT_TRUE(memory.AddImage(Bytes(0x108, {0xC})).ok());
    struct Case {
        uint32_t address;
        size_t count;
        std::vector<uint8_t> expected;
    } cases[] = {
        {0x100, 9, {1, 2, 0xA, 0xB, 5, 6, 7, 8, 0xC}},  // across three regions
        {0x106, 8, {7, 8, 0xC}},                        // short: a gap after 0x108
        {0x0FF, 4, {}},                                 // first byte unknown
        {0x109, 1, {}},
        {0x103, 1, {0xB}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Read(memory, c.address, c.count), c.expected) << std::hex << c.address;
    }
}

TEST(ImageMemoryRead, EndOfAddressSpace) {
    ImageMemory memory;
    ASSERT_TRUE(memory.AddImage(Bytes(0xFFFFFFFE, {1, 2})).ok());
    EXPECT_EQ(Read(memory, 0xFFFFFFFF, 4), (std::vector<uint8_t>{2}));
    EXPECT_FALSE(memory.AddImage(Bytes(0xFFFFFFF0, std::vector<uint8_t>(17), "big")).ok());
}

TEST(ImageMemoryAdd, OverlappingImagesAreRefused) {
    ImageMemory memory;
    ASSERT_TRUE(memory.AddImage(Bytes(0x1000, std::vector<uint8_t>(0x100), "image 'a.bin'")).ok());
    ASSERT_TRUE(memory.AddImage(Bytes(0x1100, std::vector<uint8_t>(0x10), "image 'b.bin'")).ok());
    const auto overlap = memory.AddImage(Bytes(0x10FF, {0, 0}, "image 'c.bin'"));
    ASSERT_FALSE(overlap.ok());
    EXPECT_EQ(
        overlap.error().message,
        "image 'c.bin' (0x000010FF-0x00001100) overlaps image 'a.bin' (0x00001000-0x000010FF)");
    EXPECT_FALSE(memory.AddImage(Bytes(0x0F00, std::vector<uint8_t>(0x300))).ok());
}

TEST(RawImageFile, Errors) {
    fixture::Scratch scratch;
    EXPECT_FALSE(velto::RawImage(0, scratch.Dir() / "missing.bin").ok());
    EXPECT_FALSE(velto::RawImage(0, scratch.Write("empty.bin", std::vector<uint8_t>{})).ok());
    EXPECT_FALSE(
        velto::RawImage(0xFFFFFFFF, scratch.Write("two.bin", std::vector<uint8_t>{1, 2})).ok());
}

TEST(CoreFile, SegmentsAreImages) {
    fixture::Scratch scratch;
    const auto path = scratch.Dir() / "target.core";
    fixture::WriteCore(path, {Bytes(0x20000000, {1, 2, 3, 4}), Bytes(0x20001000, {5, 6})});
    auto core = ElfFile::Open(path);
    ASSERT_TRUE(core.ok()) << core.error().message;
    auto segments = velto::CoreSegments(*core);
    ASSERT_TRUE(segments.ok()) << segments.error().message;
    ImageMemory memory;
    for (auto& segment : *segments) {
        ASSERT_TRUE(memory.AddImage(std::move(segment)).ok());
    }
    EXPECT_EQ(Read(memory, 0x20000002, 4), (std::vector<uint8_t>{3, 4}));
    EXPECT_EQ(Read(memory, 0x20001000, 2), (std::vector<uint8_t>{5, 6}));

    // Not a core file; a core file cut short inside its segment data.
    auto executable = ElfFile::Open(fixture::Path("m3.elf"));
    ASSERT_TRUE(executable.ok());
    EXPECT_FALSE(velto::CoreSegments(*executable).ok());
    auto bytes = fixture::ReadBytes(path);
    bytes.resize(bytes.size() - 1);
    auto cut = ElfFile::Open(scratch.Write("cut.core", bytes));
    ASSERT_TRUE(cut.ok());
    const auto segmentsOfCut = velto::CoreSegments(*cut);
    ASSERT_FALSE(segmentsOfCut.ok());
    EXPECT_NE(segmentsOfCut.error().message.find("truncated"), std::string::npos);
}

}  // namespace
