// SPDX-License-Identifier: Apache-2.0
// Target memory from the ELF's contents, RAM images and core files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <array>
#include <fstream>
#include <utility>

#include "fixture_support.h"
#include "host/identity/build_identity.h"
#include "host/memory.h"
#include "host/program_layout.h"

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

// Program segments may overlap: where they do, the one that starts lower
// (the one added first for equal starts) gives the bytes, in any order of
// adding, and reads still stop at the first unknown byte.
TEST(ImageMemoryRead, OverlappingProgramSegments) {
    ImageMemory memory;
    ASSERT_TRUE(memory.AddProgram(Bytes(0x108, {0xC, 0xC})).ok());
    ASSERT_TRUE(memory.AddProgram(Bytes(0x100, std::vector<uint8_t>(4, 0xA))).ok());
    ASSERT_TRUE(memory.AddProgram(Bytes(0x100, std::vector<uint8_t>(10, 0xB))).ok());
    ASSERT_TRUE(memory.AddProgram(Bytes(0x102, std::vector<uint8_t>(2, 0xD))).ok());
    EXPECT_EQ(Read(memory, 0x100, 12),
              (std::vector<uint8_t>{0xA, 0xA, 0xA, 0xA, 0xB, 0xB, 0xB, 0xB, 0xB, 0xB}));
    // Added after a read: taken into account by the next one.
    ASSERT_TRUE(memory.AddProgram(Bytes(0x10A, {0xE})).ok());
    EXPECT_EQ(Read(memory, 0x109, 4), (std::vector<uint8_t>{0xB, 0xE}));
}

// A core file of 150 000 segments (extended numbering), in descending
// address order: every segment is there, and an overlap among them is
// reported by the two segments' names.
TEST(CoreFile, ManySegmentsWithExtendedNumbering) {
    fixture::Scratch scratch;
    constexpr uint32_t COUNT = 150000;
    std::vector<Region> regions;
    for (uint32_t i = COUNT; i-- > 0;) {
        regions.push_back(Bytes(0x30000000 + 8 * i, {static_cast<uint8_t>(i), 1, 2, 3}));
    }
    const auto path = scratch.Dir() / "many.core";
    fixture::WriteCore(path, regions);
    auto core = ElfFile::Open(path);
    ASSERT_TRUE(core.ok()) << core.error().message;
    auto segments = velto::CoreSegments(*core);
    ASSERT_TRUE(segments.ok()) << segments.error().message;
    ASSERT_EQ(segments->size(), COUNT);
    ImageMemory memory;
    for (auto& segment : *segments) {
        ASSERT_TRUE(memory.AddImage(std::move(segment)).ok());
    }
    for (uint32_t i : {0u, 1u, 77777u, COUNT - 1}) {
        EXPECT_EQ(Read(memory, 0x30000000 + 8 * i, 6),
                  (std::vector<uint8_t>{static_cast<uint8_t>(i), 1, 2, 3}))
            << i;
    }
    EXPECT_EQ(Read(memory, 0x30000000 + 8 * COUNT, 1), std::vector<uint8_t>{});

    regions.push_back(Bytes(0x30000000 + 8 * 1000 + 2, {9, 9, 9, 9, 9, 9, 9, 9}));
    fixture::WriteCore(path, regions);
    core = ElfFile::Open(path);
    ASSERT_TRUE(core.ok()) << core.error().message;
    segments = velto::CoreSegments(*core);
    ASSERT_TRUE(segments.ok()) << segments.error().message;
    ImageMemory overlapping;
    velto::Status added;
    for (auto& segment : *segments) {
        if (added = overlapping.AddImage(std::move(segment)); !added) {
            break;
        }
    }
    ASSERT_FALSE(added.ok());
    EXPECT_EQ(added.error().message,
              "'" + path.string() + "' core segment 150000 (0x30001F42-0x30001F49) overlaps '" +
                  path.string() + "' core segment 148999 (0x30001F40-0x30001F43)");
}

// Special files as images, named in the error and never read (a FIFO
// would block, /dev/zero never ends); an image that cannot fit the address
// space where it is placed is refused before it is read.
TEST(RawImageFile, Errors) {
    fixture::Scratch scratch;
    const auto fifo = scratch.Dir() / "ram.fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const auto huge = scratch.Dir() / "huge.bin";
    std::filesystem::resize_file(scratch.Write("huge.bin", std::vector<uint8_t>{1}),
                                 uint64_t{5} << 30);  // sparse
    const auto half = scratch.Write("half.bin", std::vector<uint8_t>{1});
    std::filesystem::resize_file(half, (uint64_t{1} << 31) + 1);
    struct Case {
        uint32_t address;
        std::filesystem::path path;
        std::string message;
    } cases[] = {
        {0, scratch.Dir() / "missing.bin",
         "cannot read '" + (scratch.Dir() / "missing.bin").string() + "'"},
        {0, scratch.Write("empty.bin", std::vector<uint8_t>{}), "is empty"},
        {0xFFFFFFFF, scratch.Write("two.bin", std::vector<uint8_t>{1, 2}), "runs past the end"},
        {0, "/dev/zero", "cannot read '/dev/zero': it is a character device, not a regular file"},
        {0, fifo, "cannot read '" + fifo.string() + "': it is a FIFO, not a regular file"},
        {0, scratch.Dir(),
         "cannot read '" + scratch.Dir().string() + "': it is a directory, not a regular file"},
        {0, huge, "(5368709120 bytes) runs past the end of the 32-bit address space"},
        {0x80000000, half,
         "image '" + half.string() + "' at 0x80000000 (2147483649 bytes) runs past"},
    };
    for (const Case& c : cases) {
        const auto image = velto::RawImage(c.address, c.path);
        ASSERT_FALSE(image.ok()) << c.path;
        EXPECT_NE(image.error().message.find(c.message), std::string::npos)
            << image.error().message;
    }
    // The largest image that fits where it is placed.
    const auto top = scratch.Write("top.bin", std::vector<uint8_t>{1});
    std::filesystem::resize_file(top, 4096);
    EXPECT_TRUE(velto::RawImage(0xFFFFF000, top).ok());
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

// A program's contents are taken when it is opened: rebuilt in place while
// it is served, it still reads as it was.
TEST(ElfMemory, ProgramContentsAreACopy) {
    fixture::Scratch scratch;
    const auto bytes = fixture::ReadBytes(fixture::Path("m3.elf"));
    const auto path = scratch.Write("fw.elf", bytes);
    auto elf = ElfFile::Open(path);
    ASSERT_TRUE(elf.ok()) << elf.error().message;
    auto segments = velto::LoadSegments(*elf);
    ASSERT_TRUE(segments.ok()) << segments.error().message;
    ImageMemory memory;
    for (auto& segment : *segments)
        ASSERT_TRUE(memory.AddProgram(std::move(segment)).ok());
    const auto before = Read(memory, 0, 64);
    ASSERT_EQ(before.size(), 64u);
    scratch.Write("fw.elf", std::vector<uint8_t>(bytes.size(), 0xFF));
    EXPECT_EQ(Read(memory, 0, 64), before);
}

// A program read where it is asked (its debug information kept from an
// earlier reading) gives what it gives read whole: its header, segments and
// section-derived layout, its build ID.
TEST(ElfMemory, AProgramReadWhereAskedGivesWhatItGivesReadWhole) {
    for (const char* name : {"m3.elf", "m3_fw.elf", "arm.elf"}) {
        SCOPED_TRACE(name);
        auto whole = ElfFile::Open(fixture::Path(name));
        auto asked = ElfFile::Open(fixture::Path(name), ElfFile::Reading::kAsAsked);
        ASSERT_TRUE(whole.ok() && asked.ok());
        EXPECT_EQ(asked->Type(), whole->Type());
        EXPECT_EQ(asked->Flags(), whole->Flags());
        auto segments = velto::LoadSegments(*whole);
        auto askedSegments = velto::LoadSegments(*asked);
        ASSERT_TRUE(segments.ok() && askedSegments.ok());
        ASSERT_EQ(askedSegments->size(), segments->size());
        for (size_t i = 0; i < segments->size(); ++i) {
            const auto bytes = [](const Region& region) {
                std::vector<uint8_t> out(region.Size());
                EXPECT_TRUE(region.ReadAt(0, out).ok());
                return out;
            };
            EXPECT_EQ((*askedSegments)[i].address, (*segments)[i].address);
            EXPECT_EQ(bytes((*askedSegments)[i]), bytes((*segments)[i]));
        }
        auto layout = velto::ProgramLayout::Of(*whole, nullptr);
        auto askedLayout = velto::ProgramLayout::Of(*asked, nullptr);
        ASSERT_TRUE(layout.ok() && askedLayout.ok());
        const auto ranges = [](const velto::ProgramLayout& of) {
            std::vector<std::pair<uint64_t, uint64_t>> out;
            for (const auto* kind : {&of.readOnly, &of.writable, &of.code}) {
                for (const velto::ByteRange& range : *kind) {
                    out.emplace_back(range.address, range.size);
                }
                out.emplace_back(0, 0);  // between kinds
            }
            return out;
        };
        EXPECT_EQ(ranges(*askedLayout), ranges(*layout));
        EXPECT_FALSE(layout->code.empty());
        auto id = velto::identity::ReadBuildId(*whole);
        auto askedId = velto::identity::ReadBuildId(*asked);
        ASSERT_TRUE(id.ok() && askedId.ok());
        EXPECT_EQ(*askedId, *id);
    }
}

// Images and core files are read where they are asked, never whole: a
// sparse 3 GiB image opens and reads at both ends (read whole it would cost
// 3 GiB). A file truncated while it is served gives an error that names it,
// never a crash or invented bytes.
// A dump's files read in blocks give the bytes a direct read gives,
// wherever a read falls: inside a block, across a block's end, at the
// file's end, larger than a small read, and back again.
TEST(ImageFiles, ReadInBlocksGiveTheFilesBytes) {
    fixture::Scratch scratch;
    std::vector<uint8_t> pattern(200 * 1024 + 3);
    for (size_t i = 0; i < pattern.size(); ++i) {
        pattern[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    const auto file = scratch.Write("ram.bin", pattern);
    auto image = velto::RawImage(0x20000000, file);
    ASSERT_TRUE(image.ok()) << image.error().message;
    ImageMemory memory;
    ASSERT_TRUE(memory.AddImage(std::move(*image)).ok());
    memory.KeepFileBlocks();
    const std::pair<uint32_t, size_t> reads[] = {
        {0, 4},         {4094, 4},      {65532, 8},  {65536 - 1, 2}, {131070, 4096},
        {1000, 5000},   {196600, 4096}, {204800, 3}, {204801, 8},    {3, 1},
        {65536, 65536}, {70000, 4},     {204802, 1}, {0, 204803},
    };
    for (const auto& [offset, count] : reads) {
        const size_t expected = std::min(count, pattern.size() - offset);
        EXPECT_EQ(
            Read(memory, 0x20000000 + offset, count),
            std::vector<uint8_t>(pattern.begin() + offset, pattern.begin() + offset + expected))
            << offset << " " << count;
    }
}

TEST(ImageFiles, AreReadWhereAskedAndATruncatedFileIsAnError) {
    fixture::Scratch scratch;
    const auto big = scratch.Write("big.bin", std::vector<uint8_t>{0x5A, 0x5B});
    std::filesystem::resize_file(big, uint64_t{3} << 30);  // sparse
    {
        std::ofstream out(big, std::ios::in | std::ios::out | std::ios::binary);
        out.seekp((int64_t{3} << 30) - 1);
        out.put(static_cast<char>(0xA5));
    }
    auto image = velto::RawImage(0x20000000, big);
    ASSERT_TRUE(image.ok()) << image.error().message;
    ImageMemory memory;
    ASSERT_TRUE(memory.AddImage(std::move(*image)).ok());
    EXPECT_EQ(Read(memory, 0x20000000, 2), (std::vector<uint8_t>{0x5A, 0x5B}));
    EXPECT_EQ(Read(memory, 0xDFFFFFFE, 4), (std::vector<uint8_t>{0, 0xA5}));

    const auto core = scratch.Dir() / "target.core";
    fixture::WriteCore(core, {Bytes(0xF0000000, {1, 2, 3, 4})});
    auto opened = ElfFile::Open(core);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    auto segments = velto::CoreSegments(*opened);
    ASSERT_TRUE(segments.ok()) << segments.error().message;
    ASSERT_TRUE(memory.AddImage(std::move(segments->front())).ok());

    for (const auto& [file, address] : {std::pair{big, 0xDFFFFFFFu}, {core, 0xF0000003u}}) {
        std::filesystem::resize_file(file, std::filesystem::file_size(file) - 2);
        std::array<uint8_t, 1> byte{};
        const auto read = memory.Read(address, byte);
        ASSERT_FALSE(read.ok()) << file;
        EXPECT_EQ(read.error().message,
                  "cannot read '" + file.string() + "': it became shorter while it was read");
    }
}

}  // namespace

namespace stored {

void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) {
        b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
}

// The region of the crash capture's stored-core writer: its header, then
// the core (docs/core-format.md).
std::vector<uint8_t> Image(const std::vector<uint8_t>& core) {
    std::vector<uint8_t> out(32);
    Put32(out, 0, 0x54534356);
    Put32(out, 4, 1);
    Put32(out, 8, 32);
    Put32(out, 12, static_cast<uint32_t>(core.size()));
    Put32(out, 16, static_cast<uint32_t>(crc32(0, core.data(), static_cast<uInt>(core.size()))));
    Put32(out, 20, 7);
    Put32(out, 24, 0xC0DE);
    Put32(out, 28, static_cast<uint32_t>(crc32(0, out.data(), 28)));
    out.insert(out.end(), core.begin(), core.end());
    return out;
}

}  // namespace stored

// A stored-core region's image opens as the core it holds; a cut or
// damaged one says so, a damaged header is refused. A core cut short gives
// its segments for what the file holds and names the rest.
TEST(CoreFile, StoredImagesAndCoresCutShort) {
    fixture::Scratch scratch;
    const auto plain = scratch.Dir() / "target.core";
    fixture::WriteCore(plain, {Bytes(0x20000000, {1, 2, 3, 4}), Bytes(0x20001000, {5, 6, 7, 8})});
    const auto core = fixture::ReadBytes(plain);

    struct Case {
        std::string name;
        std::vector<uint8_t> bytes;
        std::string stored;  // in Stored(), "" for a plain core
        bool damaged;
        std::vector<uint8_t> at1000;  // what reads at 0x20001000
        size_t cuts;                  // segments named as cut short
    };
    auto flipped = stored::Image(core);
    flipped.back() ^= 1;
    std::vector<uint8_t> cutImage = stored::Image(core);
    cutImage.resize(cutImage.size() - 2);
    std::vector<uint8_t> cutCore = core;
    cutCore.resize(core.size() - 2);
    // Flash erased past the core: the header's length bounds it.
    std::vector<uint8_t> erased = stored::Image(core);
    erased.resize(erased.size() + 100, 0xFF);
    const Case cases[] = {
        {"whole.img",
         stored::Image(core),
         "a stored core (sequence 7, core id 0000c0de)",
         false,
         {5, 6, 7, 8},
         0},
        {"erased.img", erased, "a stored core (sequence 7", false, {5, 6, 7, 8}, 0},
        {"flipped.img", flipped, "its CRC-32 does not match", true, {5, 6, 7, 9}, 0},
        {"cut.img", cutImage, "cut short: the image holds", true, {5, 6}, 1},
        {"cut.core", cutCore, "", false, {5, 6}, 1},
    };
    for (const Case& c : cases) {
        auto opened = ElfFile::Open(scratch.Write(c.name, c.bytes));
        ASSERT_TRUE(opened.ok()) << c.name << ": " << opened.error().message;
        EXPECT_NE(opened->Stored().find(c.stored), std::string::npos) << c.name;
        EXPECT_EQ(opened->Stored().empty(), c.stored.empty()) << c.name;
        EXPECT_EQ(opened->StoredDamaged(), c.damaged) << c.name;
        std::vector<std::string> cut;
        auto segments = velto::CoreSegments(*opened, &cut);
        ASSERT_TRUE(segments.ok()) << c.name << ": " << segments.error().message;
        EXPECT_EQ(cut.size(), c.cuts) << c.name;
        ImageMemory memory;
        for (auto& segment : *segments) {
            ASSERT_TRUE(memory.AddImage(std::move(segment)).ok());
        }
        EXPECT_EQ(Read(memory, 0x20000000, 4), (std::vector<uint8_t>{1, 2, 3, 4})) << c.name;
        EXPECT_EQ(Read(memory, 0x20001000, 4), c.at1000) << c.name;
    }
    auto badHeader = stored::Image(core);
    badHeader[20] ^= 1;  // the sequence number, under the header's CRC-32
    auto refused = ElfFile::Open(scratch.Write("bad.img", badHeader));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message.find("header is damaged"), std::string::npos);
}
