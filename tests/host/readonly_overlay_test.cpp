// SPDX-License-Identifier: Apache-2.0
// The program's read-only contents served in place of the target's: only
// when trusted, only for reads wholly inside a read-only segment.
#include <gtest/gtest.h>

#include <vector>

#include "fixture_support.h"
#include "host/gdb/readonly_overlay.h"
#include "host/memory.h"
#include "host/task_check.h"

namespace {

// The target: the program's memory, every read counted.
struct CountingTarget final : velto::MemorySource {
    velto::ImageMemory memory;
    int reads = 0;
    velto::Result<std::size_t> Read(uint32_t address, std::span<uint8_t> out) override {
        // Counted before the read, so short and failed reads count too. An unchanged counter
        // therefore proves that the overlay answered without the target.
        ++reads;
        return memory.Read(address, out);
    }
};

TEST(ReadOnlyOverlay, ServesTrustedReadsInsideReadOnlySegmentsOnly) {
    auto elf = velto::ElfFile::Open(fixture::Path("m3.elf"));
    ASSERT_TRUE(elf.ok());
    auto readOnly = velto::ReadOnlySegments(*elf);
    ASSERT_TRUE(readOnly.ok());
    ASSERT_FALSE(readOnly->empty());
    auto layout = velto::ProgramLayout::Of(*elf);
    ASSERT_TRUE(layout.ok());
    // Each segment offered must lie wholly inside one read-only range of the layout; otherwise
    // program bytes could hide memory that the target changes.
    for (const velto::Region& r : *readOnly) {
        bool listed = false;
        for (const velto::ByteRange& ro : layout->readOnly)
            listed = listed || (r.address >= ro.address && r.End() <= ro.End());
        EXPECT_TRUE(listed) << std::hex << r.address << " is not read-only";
    }
    const velto::Region code = readOnly->front();
    const uint32_t ram = layout->writable.front().address;

    CountingTarget target;
    auto segments = velto::LoadSegments(*elf);
    ASSERT_TRUE(segments.ok());
    for (auto& s : *segments)
        ASSERT_TRUE(target.memory.AddProgram(std::move(s)).ok());
    velto::gdb::ReadOnlyOverlay memory(target, *readOnly);

    std::vector<uint8_t> buf(16);
    // End() is one past the last byte: 4 bytes at End() - 4 just fit, while 8 bytes there reach 4
    // too far and must go to the target as a whole.
    struct Case {
        uint32_t address;
        std::size_t size;
        bool fromProgram;  // once trusted
    } cases[] = {
        {code.address, 16, true},
        {static_cast<uint32_t>(code.End() - 4), 4, true},
        {static_cast<uint32_t>(code.End() - 4), 8, false},  // runs past the segment
        {ram, 4, false},
    };
    // One overlay is switched between the rounds. In the untrusted round all four cases must reach
    // the target, even those the program could answer.
    for (bool trusted : {false, true}) {
        memory.Trust(trusted);
        for (const Case& c : cases) {
            const int before = target.reads;
            auto n = memory.Read(c.address, std::span(buf).first(c.size));
            ASSERT_TRUE(n.ok());
            const bool served = target.reads == before;
            EXPECT_EQ(served, trusted && c.fromProgram)
                << std::hex << c.address << "+" << c.size << (trusted ? " trusted" : "");
            // Serves must foretell what Read just did, in both rounds.
            EXPECT_EQ(memory.Serves(c.address, c.size), served);
            if (served) {
                // The count is checked for served reads alone, since the target may answer with
                // fewer bytes than asked.
                EXPECT_EQ(*n, c.size);
                // The index is the offset into the segment. For the read at End() - 4 it is the
                // size less 4, so an overlay that copied from the segment's start would not pass
                // unless the bytes happened to be equal.
                EXPECT_EQ(buf[0], code.bytes[c.address - code.address]);
            }
        }
    }
    // Nothing to serve: never trusted.
    velto::gdb::ReadOnlyOverlay none(target, {});
    // Asking for trust has no effect when the list of segments is empty.
    none.Trust(true);
    EXPECT_FALSE(none.trusted());
}

}  // namespace

namespace {

TEST(ReadOnlyOverlay, GdbsChecksumIsCrc32OfQcrc) {
    const std::string check = "123456789";
    EXPECT_EQ(velto::gdb::GdbCrc32(
                  std::span(reinterpret_cast<const uint8_t*>(check.data()), check.size())),
              0x0376E6E7u);  // CRC-32/MPEG-2, as gdb's qCRC
    EXPECT_EQ(velto::gdb::GdbCrc32({}), 0xFFFFFFFFu);
}

// A target whose flash differs from the program past the bytes sampled at
// connect is found out before its code is served: by the server's
// checksum of the whole segment, or else by each block the first time it
// is read. The segment is then read from the target, and said once.
TEST(ReadOnlyOverlay, AFlashThatDiffersIsFoundBeforeItIsServed) {
    auto elf = velto::ElfFile::Open(fixture::Path("m3.elf"));
    ASSERT_TRUE(elf.ok());
    auto readOnly = velto::ReadOnlySegments(*elf);
    ASSERT_TRUE(readOnly.ok());
    const velto::Region code = readOnly->front();
    const uint32_t block = velto::gdb::ReadOnlyOverlay::kBlock;
    ASSERT_GT(code.bytes.size(), 2 * block);
    for (const bool differs : {false, true}) {
        for (const bool withCrc : {false, true}) {
            SCOPED_TRACE(std::string(differs ? "differs" : "same") + (withCrc ? ", qCRC" : ""));
            CountingTarget target;
            velto::Region flash = code;
            if (differs)
                flash.bytes[block + 4] ^= 0xFF;  // in the second block only
            ASSERT_TRUE(target.memory.AddProgram(flash).ok());
            velto::gdb::ReadOnlyOverlay memory(target, *readOnly);
            velto::gdb::ReadOnlyOverlay::TargetCrc crc;
            if (withCrc) {
                crc = [&](uint32_t address, uint32_t length) -> std::optional<uint32_t> {
                    EXPECT_EQ(address, code.address);
                    EXPECT_EQ(length, code.bytes.size());
                    return velto::gdb::GdbCrc32(flash.bytes);
                };
            }
            memory.TrustVerified(crc);
            std::vector<uint8_t> buf(8);
            // The first block (where the samples lie) twice, then the second.
            for (const uint32_t at : {code.address, code.address, code.address + block}) {
                auto n = memory.Read(at, buf);
                ASSERT_TRUE(n.ok());
                EXPECT_TRUE(
                    std::equal(buf.begin(), buf.end(), flash.bytes.begin() + (at - code.address)))
                    << "the target's bytes are shown, never the program's in their place";
            }
            const int reads = target.reads;
            ASSERT_TRUE(memory.Read(code.address, buf).ok());
            EXPECT_EQ(target.reads > reads, differs) << "served from the program once verified";
            EXPECT_EQ(memory.Serves(code.address, 8), !differs);
            std::size_t warnings = 0;
            for (const std::string& f : memory.TakeFindings())
                warnings += f.starts_with("warning: ") && f.find("differs") != std::string::npos;
            EXPECT_EQ(warnings, differs ? 1u : 0u);
            EXPECT_TRUE(memory.TakeFindings().empty());
        }
    }
}

}  // namespace
