// SPDX-License-Identifier: Apache-2.0
// The plug-in driver over the m3 fixture, with the plug-in loaded as hosts
// load it: typed rows found by column title, and a refresh without stack
// use that reads no stack.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fixture_support.h"
#include "host/dwarf_symbols.h"
#include "host/memory.h"
#include "host/plugin_driver.h"

namespace {

// Memory of the fixture that notes the largest read since the last reset.
class WatchedMemory final : public velto::MemorySource {
  public:
    // Takes the image over by move, so it must be filled before it is wrapped.
    explicit WatchedMemory(velto::ImageMemory image) : image_(std::move(image)) {}
    velto::Result<size_t> Read(uint32_t address, std::span<uint8_t> out) override {
        // Notes the size asked for, not the size returned: a read that comes back short still
        // counts in full.
        largest = std::max(largest, out.size());
        return image_.Read(address, out);
    }
    // Public so that a test can set it back to 0 between two passes.
    size_t largest = 0;

  private:
    velto::ImageMemory image_;
};

TEST(PluginDriver, RowsByTitleAndARefreshWithoutStackUse) {
    auto elf = velto::ElfFile::Open(fixture::Path("m3.elf"));
    ASSERT_TRUE(elf.ok());
    auto symbols = velto::DwarfSymbols::Load(*elf);
    ASSERT_TRUE(symbols.ok());
    velto::ImageMemory image;
    auto segments = velto::LoadSegments(*elf);
    ASSERT_TRUE(segments.ok());
    for (auto& segment : *segments)
        ASSERT_TRUE(image.AddProgram(std::move(segment)).ok());
    WatchedMemory memory(std::move(image));
    velto::TargetRef target(**symbols, memory);
    auto plugin = velto::PluginDriver::LoadPlugin(std::filesystem::path(VELTO_PLUGIN_PATH));
    ASSERT_TRUE(plugin.ok()) << plugin.error().message;
    std::string printed;
    velto::PluginDriver driver(*plugin, target,
                               [&](const std::string& line) { printed += line + "\n"; });

    auto full = driver.Inspect();
    ASSERT_TRUE(full.ok()) << full.error().message;
    ASSERT_EQ(full->tasks.size(), 3u);
    const velto::TaskView& sensor = full->tasks[1];
    EXPECT_EQ(sensor.name, "Sensor");
    EXPECT_EQ(sensor.id, fixture::Address("m3", "Task_Sensor"));
    EXPECT_EQ(sensor.status, "Waiting (event), with Timeout");
    EXPECT_EQ(sensor.events, 0x1Fu);
    EXPECT_EQ(sensor.stackUsed, 240u);
    EXPECT_EQ(sensor.stackSize, 256u);
    const uint32_t sensorSp = fixture::Address("m3", "Stack_Sensor") + 46 * 4;
    EXPECT_EQ(sensor.stackPointer, sensorSp);
    EXPECT_FALSE(full->tasks[2].runCount.has_value());  // "N/A"
    EXPECT_EQ(full->currentId, fixture::Address("m3", "Task_Main"));
    ASSERT_EQ(full->threads.size(), 3u);
    EXPECT_TRUE(full->threads[0].current);
    EXPECT_GE(memory.largest, 256u);  // the stacks were scanned

    memory.largest = 0;
    auto lean = driver.Refresh(false);
    ASSERT_TRUE(lean.ok()) << lean.error().message;
    EXPECT_LE(memory.largest, 8u);
    ASSERT_EQ(lean->tasks.size(), 3u);
    EXPECT_EQ(lean->tasks[1].status, sensor.status);
    EXPECT_EQ(lean->tasks[1].priorityText, sensor.priorityText);
    EXPECT_EQ(lean->tasks[1].stackPointer, sensorSp);
    EXPECT_FALSE(lean->tasks[1].stackUsed.has_value());
    EXPECT_TRUE(lean->tasks[1].stackText.empty());
    EXPECT_EQ(printed, "");

    auto current = driver.CurrentTask();
    ASSERT_TRUE(current.ok());
    EXPECT_EQ(*current, full->currentId);

    // Several tasks' registers at once are each task's own, in order; a
    // task the plug-in does not know gets its error in its place.
    const std::vector<std::string> names = {"R4", "SP", "PC"};
    const std::vector<uint32_t> ids = {full->tasks[2].id, 0x1234, sensor.id};
    auto each = driver.RegistersOfEach(ids, names);
    ASSERT_TRUE(each.ok()) << each.error().message;
    ASSERT_EQ(each->size(), 3u);
    EXPECT_FALSE((*each)[1].ok());
    for (std::size_t i : {0u, 2u}) {
        auto alone = driver.Registers(ids[i], names);
        ASSERT_TRUE(alone.ok() && (*each)[i].ok());
        ASSERT_EQ((*each)[i]->size(), 3u);
        for (std::size_t r = 0; r < 3; ++r) {
            EXPECT_EQ((*each)[i]->at(r).name, names[r]);
            EXPECT_EQ((*each)[i]->at(r).value, alone->at(r).value);
        }
    }
}

}  // namespace
