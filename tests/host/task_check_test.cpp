// The checks of a task list against the program: each kind of trouble is
// said once, and a plausible list says nothing.
#include <gtest/gtest.h>

#include "fixture_support.h"
#include "host/memory.h"
#include "host/task_check.h"

namespace {

velto::TaskView Task(uint32_t id, const char* name) {
    velto::TaskView t;
    t.id = id;
    if (name != nullptr)
        t.name = name;
    return t;
}

struct Program {
    Program() {
        auto elf = velto::ElfFile::Open(fixture::Path("m3.elf"));
        EXPECT_TRUE(elf.ok());
        auto l = velto::ProgramLayout::Of(*elf);
        EXPECT_TRUE(l.ok());
        layout = *l;
        auto segments = velto::LoadSegments(*elf);
        EXPECT_TRUE(segments.ok());
        for (auto& segment : *segments)
            EXPECT_TRUE(memory.AddProgram(std::move(segment)).ok());
    }
    velto::ProgramLayout layout;
    velto::ImageMemory memory;
};

TEST(TaskCheck, SaysEachKindOfTroubleOnce) {
    Program p;
    ASSERT_FALSE(p.layout.readOnly.empty());
    ASSERT_FALSE(p.layout.writable.empty());
    const uint32_t main = fixture::Address("m3", "Task_Main");
    const uint32_t sensor = fixture::Address("m3", "Task_Sensor");
    velto::TaskCheck check(p.layout);

    velto::Snapshot good;
    good.tasks = {Task(main, "Main"), Task(sensor, "Sensor")};
    EXPECT_TRUE(check.Check(good, p.memory).empty());
    EXPECT_FALSE(check.contentsMatch().has_value());
    EXPECT_TRUE(check.CheckContents(p.memory).empty());
    EXPECT_EQ(check.contentsMatch(), true);

    velto::Snapshot looped;
    for (int i = 0; i < 50; ++i) {
        looped.tasks.push_back(Task(main, "Main"));
        looped.tasks.push_back(Task(sensor, "Sensor"));
    }
    auto warned = check.Check(looped, p.memory);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("comes back to task"), std::string::npos) << warned[0];
    EXPECT_TRUE(check.Check(looped, p.memory).empty());  // said already

    velto::Snapshot garbage;
    garbage.tasks = {Task(0xC0000000u, nullptr), Task(p.layout.readOnly[0].address + 16, nullptr)};
    warned = check.Check(garbage, p.memory);
    ASSERT_EQ(warned.size(), 3u);
    EXPECT_NE(warned[0].find("outside the target's readable memory"), std::string::npos);
    EXPECT_NE(warned[1].find("code or constants"), std::string::npos);
    EXPECT_NE(warned[2].find("no task has a readable name"), std::string::npos);
}

TEST(TaskCheck, AnotherBuildInTheTargetsMemoryIsSaid) {
    Program p;
    ASSERT_FALSE(p.layout.samples.empty());
    const auto& [address, bytes] = p.layout.samples.front();
    velto::Region other;
    other.address = address;
    other.bytes = bytes;
    other.bytes[0] ^= 0xFF;
    other.origin = "a dump of another build";
    ASSERT_TRUE(p.memory.AddImage(std::move(other)).ok());
    velto::TaskCheck check(p.layout);
    auto warned = check.CheckContents(p.memory);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("another build"), std::string::npos) << warned[0];
    EXPECT_EQ(check.contentsMatch(), false);
    EXPECT_TRUE(check.CheckContents(p.memory).empty());
    EXPECT_EQ(check.contentsMatch(), false);  // said once, still known

    // Nothing readable to compare: no verdict either way.
    velto::ImageMemory empty;
    velto::TaskCheck blind(p.layout);
    EXPECT_TRUE(blind.CheckContents(empty).empty());
    EXPECT_FALSE(blind.contentsMatch().has_value());
}

}  // namespace
