// SPDX-License-Identifier: Apache-2.0
// The read plan of a stop: what the last stop read, fetched at once and cut
// for the link; and, against a fake memory with a small kernel in it, that
// a walk through the planned batch sees every change of the task list at
// the next stop and chases only what changed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/gdb/read_plan.h"

namespace {

using velto::ByteRange;
using velto::MemorySource;
using velto::Result;
using velto::gdb::LinkModel;
using velto::gdb::PlanLimits;
using velto::gdb::PlannedBatch;
using velto::gdb::ReadPlan;

constexpr uint32_t kRam = 0x20000000;
constexpr uint32_t kRamSize = 0x4000;
constexpr uint32_t kGlobals = kRam;  // current task, first task
constexpr uint32_t kRecords = kRam + 0x100;
constexpr uint32_t kStride = 68;  // the test kernel's task record
constexpr uint32_t kNames = kRam + 0x2000;
constexpr uint32_t kNameStride = 12;

const LinkModel kProfiles[] = {{0.0001, 4e6}, {0.001, 1e6}, {0.004, 2e5}, {0.02, 1e6}};

// What a walk of the kernel reads per task, as the plug-in reads it: the
// members one by one (pNext, pStack, Timeout, the four state bytes, Name,
// the counters), then the name.
const ByteRange kMemberReads[] = {{0, 4},  {4, 4},  {8, 4},  {12, 1}, {13, 1}, {14, 1}, {15, 1},
                                  {20, 4}, {24, 4}, {28, 4}, {32, 4}, {36, 4}, {40, 4}, {48, 4}};

// The reads of a walk over `tasks` records in the array and their names.
std::vector<ByteRange> WalkReads(uint32_t tasks) {
    std::vector<ByteRange> reads = {{kGlobals, 4}, {kGlobals + 4, 4}};
    for (uint32_t i = 0; i < tasks; ++i) {
        for (const ByteRange& m : kMemberReads)
            reads.push_back({kRecords + i * kStride + m.address, m.size});
        reads.push_back({kNames + i * kNameStride, 10});
    }
    return reads;
}

double Cost(const LinkModel& link, const PlannedBatch& b) {
    return link.Seconds(b.rounds.size(), LinkModel::WireBytes(b.memoryBytes, b.Packets()));
}

// Every learned byte inside the allowed memory is in the batch, and the
// batch reads nothing outside it.
void ExpectCoversWithin(const PlannedBatch& b, const std::vector<ByteRange>& learned,
                        const ByteRange& allowed) {
    for (const ByteRange& p : b.AllPackets()) {
        EXPECT_GE(p.address, allowed.address);
        EXPECT_LE(p.End(), allowed.End());
    }
    for (const ByteRange& r : learned) {
        for (uint64_t a = std::max<uint64_t>(r.address, allowed.address);
             a < std::min(r.End(), allowed.End()); ++a) {
            bool in = false;
            for (const ByteRange& p : b.AllPackets())
                in = in || (a >= p.address && a < p.End());
            ASSERT_TRUE(in) << "byte " << a << " not fetched";
        }
    }
}

TEST(ReadPlanTest, BatchCarriesTheLastStopCutForEachLink) {
    ReadPlan plan;
    EXPECT_TRUE(plan.Plan(kProfiles[1], std::vector<ByteRange>{{kRam, kRamSize}}).rounds.empty());
    const std::vector<ByteRange> reads = WalkReads(100);
    plan.Learn(reads);
    const std::vector<ByteRange> allowed = {{kRam, kRamSize}};
    for (const PlanLimits limits : {PlanLimits{}, PlanLimits{2048, 16, 64u << 10}}) {
        for (const LinkModel& link : kProfiles) {
            SCOPED_TRACE(link.Describe() + ", " + std::to_string(limits.maxPackets) + " packets");
            const PlannedBatch b = plan.Plan(link, allowed, limits);
            ExpectCoversWithin(b, reads, allowed[0]);
            for (const auto& round : b.rounds) {
                EXPECT_LE(round.size(), limits.maxPackets);
                for (const ByteRange& p : round)
                    EXPECT_LE(p.size, limits.chunk);
            }
            // Gaps inside a record and between names cost less than a
            // packet's framing: never a packet per member or per name.
            EXPECT_LE(b.Packets(), 100u + 3u);
            EXPECT_GE(b.largestGap, 4u);
            // No costlier than reading exactly or reading everything whole.
            PlannedBatch exact;
            exact.rounds = {{}};
            for (const ByteRange& r : JoinRanges(reads)) {
                if (exact.rounds.back().size() == limits.maxPackets)
                    exact.rounds.emplace_back();
                exact.rounds.back().push_back(r);
                exact.memoryBytes += r.size;
            }
            PlannedBatch whole;
            for (uint32_t at = kGlobals; at < kNames + 100 * kNameStride; at += 2048)
                whole.rounds.push_back({{at, 2048}});
            whole.memoryBytes = 2048 * whole.rounds.size();
            whole.rounds = {whole.AllPackets()};
            EXPECT_LE(Cost(link, b), Cost(link, exact) * 1.001);
            EXPECT_LE(Cost(link, b), Cost(link, whole) * 1.001);
        }
    }
    // Speculation beyond what was read only where round trips are dear.
    EXPECT_EQ(plan.Plan(kProfiles[0], allowed).widenedBy, 0u);
    EXPECT_GT(plan.Plan(kProfiles[3], allowed).widenedBy, 0u);
}

TEST(ReadPlanTest, NothingOutsideTheAllowedMemoryAndLearningIsBounded) {
    ReadPlan plan;
    // A read that spans the end of RAM into device registers, one wholly
    // in them, two RAM ranges with a device hole between.
    plan.Learn(std::vector<ByteRange>{
        {kRam + kRamSize - 8, 16}, {0x40000000, 4}, {kRam + 0x100, 8}, {kRam + 0x110, 8}});
    const std::vector<ByteRange> allowed = {{kRam, 0x10c}, {kRam + 0x10e, kRamSize - 0x10e}};
    for (const LinkModel& link : kProfiles) {
        const PlannedBatch b = plan.Plan(link, allowed);
        for (const ByteRange& p : b.AllPackets()) {
            const bool inFirst = p.address >= kRam && p.End() <= kRam + 0x10cu;
            const bool inSecond = p.address >= kRam + 0x10e && p.End() <= kRam + kRamSize;
            EXPECT_TRUE(inFirst || inSecond) << std::hex << p.address << "+" << p.size;
        }
        EXPECT_EQ(b.learnedBytes, 8u + 8u + 8u);
    }
    EXPECT_TRUE(plan.Plan(kProfiles[3], std::vector<ByteRange>{}).rounds.empty());

    std::vector<ByteRange> huge;
    for (uint32_t i = 0; i < 600; ++i)
        huge.push_back({kRam + i * 1024, 1000});
    plan.Learn(huge);
    uint64_t kept = 0;
    for (const ByteRange& r : plan.learned())
        kept += r.size;
    EXPECT_LE(kept, ReadPlan::kMaxLearnedBytes);
    EXPECT_GT(kept, ReadPlan::kMaxLearnedBytes / 2);
}

TEST(ReadPlanTest, ADebuggersOwnReadsAreLearnedWhereTheyRecur) {
    ReadPlan plan;
    const std::vector<ByteRange> walk = {{kRam, 8}, {kRecords, 52}};
    // The first stop: nothing known before, everything learned.
    plan.Learn(walk, std::vector<ByteRange>{{kRam + 0x3000, 64}, {kRam + 0x3800, 32}});
    EXPECT_EQ(plan.learned().size(), 4u);
    // A backtrace at the next stop reads elsewhere; of the debugger's reads
    // only what both stops read is kept, the awareness's whole.
    plan.Learn(walk, std::vector<ByteRange>{{kRam + 0x3020, 64}, {kRam + 0x3a00, 512}});
    const std::vector<ByteRange> want = {{kRam, 8}, {kRecords, 52}, {kRam + 0x3020, 32}};
    ASSERT_EQ(plan.learned().size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(plan.learned()[i].address, want[i].address) << i;
        EXPECT_EQ(plan.learned()[i].size, want[i].size) << i;
    }
    plan.Forget();
    EXPECT_TRUE(plan.empty());
    plan.Learn({}, std::vector<ByteRange>{{kRam + 0x3a00, 512}});
    EXPECT_EQ(plan.learned().size(), 1u);
}

// A kernel in a byte array behind a cache that counts round trips: a batch
// costs one per round, a read that is not cached yet one more, widened as
// the cache widens a miss (back to 64 bytes, ahead as the link says). Each
// stop starts with an empty cache, as a target that ran needs; what was
// fetched is served as it was when fetched.
class FakeLink final : public MemorySource {
  public:
    std::vector<uint8_t> ram = std::vector<uint8_t>(kRamSize);
    std::size_t readAhead = 0;
    int roundTrips = 0;
    int misses = 0;
    std::vector<ByteRange> reads;

    void NewStop() {
        cached_.assign(kRamSize, -1);
        reads.clear();
    }
    void Fetch(const PlannedBatch& b) {
        for (const auto& round : b.rounds) {
            ++roundTrips;
            for (const ByteRange& p : round)
                Mark(p.address, p.size);
        }
    }
    // Not inlined: GCC 12 at -O3 vectorises the copy below into the walk's
    // 4-byte buffer and warns of a write past it that cannot happen.
    [[gnu::noinline]] Result<std::size_t> Read(uint32_t address,
                                               std::span<uint8_t> out) override {
        reads.push_back({address, static_cast<uint32_t>(out.size())});
        if (address < kRam || address + out.size() > kRam + kRamSize)
            return std::size_t{0};
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (cached_[address - kRam + i] < 0) {
                ++roundTrips;
                ++misses;
                const uint32_t from = address & ~63u;
                Mark(from, static_cast<uint32_t>(address - from + out.size() + readAhead));
                break;
            }
        }
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<uint8_t>(cached_[address - kRam + i]);
        return out.size();
    }
    uint32_t Word(uint32_t at) const {
        uint32_t v;
        std::memcpy(&v, &ram[at - kRam], 4);
        return v;
    }
    void SetWord(uint32_t at, uint32_t v) { std::memcpy(&ram[at - kRam], &v, 4); }
    void SetName(uint32_t at, const std::string& name) {
        std::memcpy(&ram[at - kRam], name.c_str(), name.size() + 1);
    }

  private:
    void Mark(uint32_t address, uint32_t size) {
        for (uint64_t a = address; a < uint64_t{address} + size && a < kRam + kRamSize; ++a)
            cached_[a - kRam] = ram[a - kRam];
    }
    std::vector<int16_t> cached_ = std::vector<int16_t>(kRamSize, -1);
};

struct Task {
    uint32_t id;
    uint8_t state;
    std::string name;
    bool operator==(const Task&) const = default;
};
struct List {
    uint32_t current;
    std::vector<Task> tasks;
    bool operator==(const List&) const = default;
};

// The walk as the plug-in makes it, member by member and the name byte by
// byte, through whatever memory it is given.
List Walk(MemorySource& m) {
    auto word = [&](uint32_t at) {
        uint8_t b[4] = {};
        (void)m.Read(at, b);
        uint32_t v;
        std::memcpy(&v, b, 4);
        return v;
    };
    List list{word(kGlobals), {}};
    for (uint32_t t = word(kGlobals + 4); t != 0 && list.tasks.size() < 100;) {
        uint8_t field[4];
        for (const ByteRange& r : kMemberReads)
            (void)m.Read(t + r.address, std::span(field, r.size));
        uint8_t state = 0;
        (void)m.Read(t + 12, std::span(&state, 1));
        std::string name;
        for (uint32_t at = word(t + 20); at != 0 && name.size() < 50; ++at) {
            char c = 0;
            (void)m.Read(at, std::span(reinterpret_cast<uint8_t*>(&c), 1));
            if (c == 0)
                break;
            name += c;
        }
        list.tasks.push_back({t, state, name});
        t = word(t);
    }
    return list;
}

TEST(ReadPlanTest, NextStopSeesEveryChangeOfTheListAndChasesOnlyWhatChanged) {
    FakeLink link;
    // Six tasks in the array, linked in order, each with its name.
    auto record = [](uint32_t i) { return kRecords + i * kStride; };
    for (uint32_t i = 0; i < 6; ++i) {
        link.SetWord(record(i), i + 1 < 6 ? record(i + 1) : 0);
        link.SetWord(record(i) + 20, kNames + i * kNameStride);
        link.SetName(kNames + i * kNameStride, "Task " + std::to_string(i));
        link.ram[record(i) + 12 - kRam] = 0x04;
    }
    link.SetWord(kGlobals, record(0));
    link.SetWord(kGlobals + 4, record(0));

    const std::vector<ByteRange> allowed = {{kRam, kRamSize}};
    for (const LinkModel& model : kProfiles) {
        SCOPED_TRACE(model.Describe());
        FakeLink l = link;
        l.readAhead = model.MissReadAhead(2048);
        ReadPlan plan;
        auto stop = [&] {
            l.NewStop();
            l.roundTrips = l.misses = 0;
            l.Fetch(plan.Plan(model, allowed));
            List seen = Walk(l);
            plan.Learn(l.reads);
            return seen;
        };
        const List first = stop();
        ASSERT_EQ(first.tasks.size(), 6u);
        EXPECT_GT(l.misses, 1);  // nothing known yet: one miss after another

        // The same list again: one batch, no read misses.
        EXPECT_EQ(stop(), first);
        EXPECT_EQ(l.roundTrips, 1);
        EXPECT_EQ(l.misses, 0);

        // Between two stops: task 6 is created in a record of its own and
        // linked after task 1, task 3 is deleted, task 4 renamed (its name
        // pointer moves to a new text), task 5 changes state, and task 2
        // runs now.
        const uint32_t created = record(40);
        l.SetWord(created, record(2));
        l.SetWord(created + 20, kNames + 30 * kNameStride);
        l.SetName(kNames + 30 * kNameStride, "Created");
        l.SetWord(record(1), created);
        l.SetWord(record(2), record(4));
        l.SetWord(record(4) + 20, kNames + 31 * kNameStride);
        l.SetName(kNames + 31 * kNameStride, "Renamed");
        l.ram[record(5) + 12 - kRam] = 0x08;
        l.SetWord(kGlobals, record(2));

        FakeLink truth = l;
        truth.NewStop();
        const List expected = Walk(truth);
        ASSERT_EQ(expected.tasks.size(), 6u);
        EXPECT_EQ(stop(), expected);
        // Chased: the new record and the two new names, at most one read
        // each; the rest came with the batch.
        EXPECT_LE(l.misses, 3);
        // And the stop after that knows the new list.
        EXPECT_EQ(stop(), expected);
        EXPECT_EQ(l.misses, 0);
    }
}

}  // namespace
