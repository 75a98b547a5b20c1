// SPDX-License-Identifier: Apache-2.0
// Fuzzes the whole plug-in over a target built from the input.
//
// The input describes the kernel build (task type name, member offsets and
// sizes, the kernel globals inside OS_Global or as symbols of their own, the
// port symbols, the version, the task-switch symbols), the target memory (a
// task list of up to a dozen tasks, or one that loops, with names, stacks
// and context frames, then raw patches), and which host calls fail or read
// short. Then it drives the plug-in's entries in an input-chosen order:
// init, attach, window updates, thread queries, register requests, the
// switch info, an incompatible host table, and target changes in between.
//
// Checks: every entry returns one of its documented values; with an
// incompatible table nothing reaches the host; after a clean update the
// window holds one row per task plus "Idle", with each task's id; the thread
// queries agree with the snapshot; register answers keep their status rules;
// nothing leaks (LeakSanitizer at the end of every input). The fuzz host
// itself checks every text, row and column the plug-in hands over.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "entry/entries.h"
#include "fuzz/target_host.h"
#include "plugin/state.h"
#include "regs/regs.h"
#include "tasks/tasks.h"

using fuzzhost::Check;

namespace {

// The areas must not run into each other. With 12 tasks the structures end at offset 0x600, the
// stacks at 0x1C00 and the names at 0x2300, while the globals start at 0x2C00 and the port address
// at 0x2E00. Check these ends again before raising kMaxTasks or a spacing.
constexpr uint32_t kRamBase = 0x20000000;
constexpr uint32_t kRamSize = 0x3000;
constexpr uint32_t kTaskArea = kRamBase;            // task structures, 0x80 apart
constexpr uint32_t kStackArea = kRamBase + 0x1000;  // frames and stacks, 0x100 apart
constexpr uint32_t kNameArea = kRamBase + 0x2000;   // names, 0x40 apart
constexpr uint32_t kGlobalArea = kRamBase + 0x2C00;
constexpr uint32_t kTopBase = 0xFFFFFF00;  // structures here wrap past 0xFFFFFFFF
constexpr uint32_t kTopSize = 0x100;
constexpr int kMaxTasks = 12;

// Indexed by the MEMBER_ constants, so the order here must follow theirs. BuildTarget makes a
// std::string of each entry, so a missing one would be a null pointer there.
constexpr const char* kMembers[MEMBER_COUNT] = {
    "pNext",          "pStack",    "Timeout",   "Stat",      "Priority",
    "Events",         "EventMask", "pPrev",     "Name",      "NumActivations",
    "NumPreemptions", "StackSize", "pStackBot", "ExecTotal", "ExecLast",
    "Load",           "Id",
};
// Same order as kGlobalSymbols and as the values array in BuildTarget: one index g picks the name,
// the value and the offset 4 * g.
constexpr const char* kGlobalMembers[GLOBAL_COUNT] = {"pCurrentTask", "pActiveTask", "pTask",
                                                      "Time"};
constexpr const char* kGlobalSymbols[GLOBAL_COUNT] = {"OS_pCurrentTask", "OS_pActiveTask",
                                                      "OS_pTask", "OS_Time"};
constexpr const char* kPortSymbols[] = {"OS_SwitchAfterISR_CortexM4F", "OS_SwitchAfterISR_CortexM3",
                                        "OS_SwitchAfterISR_CortexM", "OS_SwitchAfterISR_ARM"};
constexpr const char* kSwitchFunctions[] = {"OS_ChangeTask_VFP", "OS_ChangeTask_STD",
                                            "OS_ChangeTask"};

// Upper and lower case, numbered and named forms are mixed, and a request may name the same
// register several times.
constexpr const char* kRegisterNames[] = {"R0",    "R4",   "R11",  "R12",     "SP", "LR",
                                          "PC",    "XPSR", "CPSR", "CONTROL", "S0", "S16",
                                          "FPSCR", "r13",  "r15",  "X"};

// The harness's own record of where a member lies, used to write values to the place the symbols
// report.
struct Member {
    bool present = false;
    uint32_t offset = 0;
    uint32_t size = 0;
};

// splitmix32: frame and stack words from one input word.
uint32_t Next(uint32_t& state) {
    // The increment and both multipliers are odd and the arithmetic wraps at 2^32, so distinct
    // states give distinct results and the sequence repeats only after 2^32 calls. The state
    // advances on each call, so adding or moving a call changes all words drawn after it.
    uint32_t z = (state += 0x9E3779B9u);
    z = (z ^ (z >> 16)) * 0x85EBCA6Bu;
    z = (z ^ (z >> 13)) * 0xC2B2AE35u;
    return z ^ (z >> 16);
}

// Index 7 lies past the table and stands for an arbitrary size. So three of eight draws give 4,
// and one each gives 1, 2, 8, 0 or any 32-bit number.
uint32_t PickSize(FuzzedDataProvider& in) {
    constexpr uint32_t kSizes[] = {4, 4, 4, 1, 2, 8, 0};
    const size_t i = in.ConsumeIntegralInRange<size_t>(0, 7);
    return i < 7 ? kSizes[i] : in.ConsumeIntegral<uint32_t>();
}

// Owns one simulated target and drives the plug-in over it. BuildTarget fills t_ once, then Step
// calls one entry at a time and compares its answer with pluginState, t_ and compatible_. The
// checks follow what the plug-in found rather than what BuildTarget meant to build, because
// faults, patches and overlapping members may change the list.
class Harness {
  public:
    explicit Harness(FuzzedDataProvider& in) : in_(in) {}

    void Run() {
        // The target has to be active before the reset and before the plug-in gets its table.
        // pluginState outlives a harness, so the reset keeps one input's snapshot from reaching
        // the next.
        fuzzhost::Activate(&t_);
        fuzzhost::ResetPlugin();
        BuildTarget();
        api_ = fuzzhost::Api();
        PLUGIN_SetAPI(&api_);
        // An exhausted provider returns the lowest value of a range, which would make every
        // further step an RTOS_Init, so the loop ends with the input. The limit of 40 bounds the
        // time a long input can take.
        for (int op = 0; op < 40 && in_.remaining_bytes() > 0; ++op) {
            Step();
        }
        // Done while t_ and api_ still exist, as members of a temporary that goes away right after
        // Run returns.
        fuzzhost::ResetPlugin();
    }

  private:
    // ------------------------------------------------------------ the target
    void Symbol(const std::string& name, uint32_t address, uint32_t size) {
        t_.symbols.push_back({name, "", address, size});
    }
    // Goes into the same list as Symbol's entries, but the third field is an offset inside the
    // type here and an address there.
    void MemberOf(const std::string& type, const std::string& member, uint32_t offset,
                  uint32_t size) {
        t_.symbols.push_back({type, member, offset, size});
    }

    void WriteMember(uint32_t base, const Member& m, uint32_t value) {
        // At most the four bytes of value are copied, even if the declared size is 8 or arbitrary.
        // A 1-byte member given 0x12345678 receives 0x78 on a little-endian host, and a member of
        // size 0 receives nothing.
        if (m.present) {
            t_.Write(base + m.offset, &value, std::min<uint32_t>(m.size, 4));
        }
    }

    uint32_t TaskAddress(int i) const { return kTaskArea + 0x80u * static_cast<uint32_t>(i); }

    void BuildTarget() {
        t_.memory.push_back({kRamBase, std::vector<uint8_t>(kRamSize)});
        t_.memory.push_back({kTopBase, std::vector<uint8_t>(kTopSize)});
        t_.leaveAbsentUntouched = in_.ConsumeBool();

        // Task type and members. The target lays its members out as the
        // debug information says, so the walk finds what it looks up.
        const int typeChoice = in_.ConsumeIntegralInRange<int>(0, 3);
        // Choices 1 to 3 use OS_TASK_STRUCT: 1 answers its sizeof with 0x60, 2 pairs the same
        // bytes with -1, and 3 registers no such expression. Choice 0 leaves only the name OS_TASK
        // for the members.
        const std::string type = typeChoice == 0 ? "OS_TASK" : "OS_TASK_STRUCT";
        if (typeChoice == 1) {
            t_.expressions.push_back({"sizeof(OS_TASK_STRUCT)", {0x60, 0, 0, 0}, 4});
        } else if (typeChoice == 2) {
            t_.expressions.push_back({"sizeof(OS_TASK_STRUCT)", {0x60, 0, 0, 0}, -1});
        }
        Member members[MEMBER_COUNT];
        for (int m = 0; m < MEMBER_COUNT; ++m) {
            // A member is absent in one of six draws. Its offset and size are drawn all the same.
            members[m].present = in_.ConsumeIntegralInRange<int>(0, 5) != 0;
            // Either the regular layout, such as 8 for index 2, or any offset up to 0x7F, which
            // may be unaligned or overlap another member. A 4-byte write at 0x7F reaches three
            // bytes into the next structure, whose own members are written later.
            members[m].offset = in_.ConsumeBool() ? 4u * static_cast<uint32_t>(m)
                                                  : in_.ConsumeIntegralInRange<uint32_t>(0, 0x7F);
            members[m].size = m == MEMBER_STAT && in_.ConsumeBool() ? 1 : PickSize(in_);
            if (members[m].present) {
                MemberOf(type, kMembers[m], members[m].offset, members[m].size);
            }
        }
        // What the walk will take for pNext and pStack when they are absent.
        if (!members[MEMBER_PNEXT].present || members[MEMBER_PNEXT].size == 0) {
            // Only the local table changes, after the symbols were registered, so the target still
            // reports the member as absent or of size 0. The links written below then land at
            // offset 0, where the walk looks by default.
            members[MEMBER_PNEXT] = {true, 0, 4};
        }
        if (!members[MEMBER_PSTACK].present || members[MEMBER_PSTACK].size == 0) {
            members[MEMBER_PSTACK] = {true, 4, 4};
        }

        // Tasks.
        const int shape = in_.ConsumeIntegralInRange<int>(0, 7);
        // Zero tasks gives a null list head. The shape drawn above sets at most one irregularity:
        // 1 to 3 alter the last link, 4 sets bit 0 in some links, 5 clears the first stack
        // pointer, 6 adds a structure at the top of memory and 7 makes the head odd.
        const int tasks = in_.ConsumeIntegralInRange<int>(0, kMaxTasks);
        uint32_t seed = in_.ConsumeIntegral<uint32_t>();
        // The mask keeps the address even, so that bit 0 is free to be set in the port symbols
        // below. The same address serves as the start of the switch code and as a base for saved
        // PCs.
        const uint32_t portAddr = kRamBase + 0x2E00 + (in_.ConsumeIntegral<uint8_t>() & 0xFEu);
        for (int i = 0; i < tasks; ++i) {
            const uint32_t task = TaskAddress(i);
            uint32_t next = i + 1 < tasks ? TaskAddress(i + 1) : 0;
            if (i + 1 == tasks) {
                // Shape 3 alone draws from the seed here, so the words that follow differ from
                // those of other shapes with the same seed.
                next = shape == 1   ? TaskAddress(0)  // loops: 100 records
                       : shape == 2 ? 0xFFFFFFFF
                       : shape == 3 ? Next(seed)
                                    : 0;
            }
            // About a quarter of the links are changed. The final 0 can become 1, which is again 0
            // and so the end of the list once bit 0 is cleared.
            if (shape == 4 && (Next(seed) & 3) == 0) {
                next |= 1;  // odd links are followed with bit 0 cleared
            }
            const uint32_t stack = kStackArea + 0x100u * static_cast<uint32_t>(i);
            WriteMember(task, members[MEMBER_PNEXT], next);
            // With shape 5 only the pointer is null; the first task's frame is still written to
            // its stack area.
            WriteMember(task, members[MEMBER_PSTACK], shape == 5 && i == 0 ? 0 : stack);
            // One task in eight on average gets a bad name pointer, and a second draw decides
            // between 0 and 0xFFFFFFFF.
            const uint32_t name = (Next(seed) & 7) == 0
                                      ? (Next(seed) & 1 ? 0 : 0xFFFFFFFF)
                                      : kNameArea + 0x40u * static_cast<uint32_t>(i);
            WriteMember(task, members[MEMBER_NAME], name);
            // At most 60 bytes plus the terminator make 61, which fits the 0x40 spacing. The bytes
            // are arbitrary, so a zero inside ends the name early.
            const std::string text = in_.ConsumeRandomLengthString(60);
            t_.Write(kNameArea + 0x40u * static_cast<uint32_t>(i), text.c_str(),
                     static_cast<uint32_t>(std::min<size_t>(text.size() + 1, 0x40)));
            // Since random offsets may overlap, these writes can replace the pNext, pStack or name
            // stored above. The list the plug-in walks may therefore be shorter or different from
            // the one intended.
            for (int m :
                 {MEMBER_TIMEOUT, MEMBER_STAT, MEMBER_PRIORITY, MEMBER_EVENTS, MEMBER_EVENTMASK,
                  MEMBER_NUMACTIVATIONS, MEMBER_NUMPREEMPTIONS, MEMBER_EXECTOTAL, MEMBER_LOAD}) {
                WriteMember(task, members[m], Next(seed));
            }
            // The frame: 52 words from the seed, the saved PC sometimes on a
            // task-switch point. The stack: some of it still 0xCD.
            for (uint32_t w = 0; w < 52; ++w) {
                t_.WriteU32(stack + 4 * w, Next(seed));
            }
            // The PC is portAddr plus 0, 4, 8, 12 or 16. With OS_Switch at portAddr and
            // OS_Switch_End at portAddr + 8, that covers the start, the inside, the end and two
            // places beyond.
            if (Next(seed) & 1) {
                const uint32_t pc = portAddr + (Next(seed) % 5) * 4;
                // The same value goes to byte offsets 36, 60, 64 and 128 of the frame, because no
                // single frame layout is assumed here.
                for (uint32_t slot : {9u, 15u, 16u, 32u}) {
                    t_.WriteU32(stack + 4 * slot, pc);
                }
            }
            // One size in 64 is 2000000, far more than the 0x3000 bytes of RAM; the others stay
            // below the 0x100 spacing of the stacks.
            const uint32_t stackSize = (Next(seed) & 63) == 0 ? 2000000 : Next(seed) % 0x100;
            WriteMember(task, members[MEMBER_STACKSIZE], stackSize);
            WriteMember(task, members[MEMBER_PSTACKBOT],
                        (Next(seed) & 7) == 0 ? 0xFFFFFFFF : stack);
            // The fill starts at the stack's lowest address and covers part of the frame just
            // written. A fill of 40 bytes replaces words 0 to 9, so the PC in slot 9 is lost while
            // the one in slot 15 stays.
            std::vector<uint8_t> fill(Next(seed) % 0x100, 0xCD);
            t_.Write(stack, fill.data(), static_cast<uint32_t>(fill.size()));
        }
        // The extra structure starts at 0xFFFFFFF0, so a member at offset 0x10 wraps to address 0,
        // where this target has no memory. Without a task there is no link to redirect.
        if (shape == 6 && tasks > 0) {
            // A task structure that wraps past the top of the address space.
            WriteMember(TaskAddress(tasks - 1), members[MEMBER_PNEXT], kTopBase + 0xF0);
        }

        // Kernel globals: in OS_Global or as symbols of their own.
        const uint32_t head = tasks > 0 ? TaskAddress(0) | (shape == 7 ? 1u : 0u) : 0;
        // Picked from the tasks built, whether or not the walk will reach it. Without tasks it is
        // an arbitrary word.
        const uint32_t current = tasks > 0
                                     ? TaskAddress(in_.ConsumeIntegralInRange<int>(0, tasks - 1))
                                     : in_.ConsumeIntegral<uint32_t>();
        const uint32_t values[GLOBAL_COUNT] = {current, current, head,
                                               in_.ConsumeIntegral<uint32_t>()};
        const bool useOsGlobal = in_.ConsumeBool();
        if (useOsGlobal) {
            // The size covers the four globals, one word each.
            Symbol("OS_Global", kGlobalArea, 16);
        }
        for (int g = 0; g < GLOBAL_COUNT; ++g) {
            if (in_.ConsumeIntegralInRange<int>(0, 7) == 0) {
                // This also skips the write at the end of the loop, so the word in the global area
                // stays zero.
                continue;  // absent
            }
            const uint32_t size = PickSize(in_);
            const uint32_t offset = 4u * static_cast<uint32_t>(g);
            // Both forms describe the same word. The list head, index 2, is at 0x20002C08 either
            // as a member at offset 8 or as a symbol of its own.
            if (useOsGlobal) {
                MemberOf("OS_GLOBAL_STRUCT", kGlobalMembers[g], offset, size);
            } else {
                Symbol(kGlobalSymbols[g], kGlobalArea + offset, size);
            }
            // The full word is stored whatever size was declared for it.
            t_.WriteU32(kGlobalArea + offset, values[g]);
        }

        // Port, version, task-switch code and functions.
        const uint8_t ports = in_.ConsumeIntegral<uint8_t>();
        // Bits 0 to 3 choose the symbols, bit 4 sets bit 0 of their address and bit 7 replaces the
        // address with 0xFFFFFFFF. For example, 0x12 gives only the second symbol, at portAddr |
        // 1.
        for (int p = 0; p < 4; ++p) {
            if (ports & (1u << p)) {
                Symbol(kPortSymbols[p], ports & 0x80 ? 0xFFFFFFFF : portAddr | ((ports >> 4) & 1),
                       4);
            }
        }
        constexpr uint32_t kVersions[] = {0, 38801, 38802, 42199, 42200, 0xFFFFFFFF};
        const size_t v = in_.ConsumeIntegralInRange<size_t>(0, 7);
        // Values 0 to 5 pick a version, stored low byte first: 38802 is 0x9792 and becomes 0x92,
        // 0x97, 0, 0. Value 6 pairs the expression with -1, and 7 leaves it undefined.
        if (v < 6) {
            const uint32_t version = kVersions[v];
            t_.expressions.push_back(
                {"OS_Version",
                 {static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8),
                  static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 24)},
                 4});
        } else if (v == 6) {
            t_.expressions.push_back({"OS_Version", {}, -1});
        }
        const uint8_t switches = in_.ConsumeIntegral<uint8_t>();
        if (switches & 1) {
            Symbol("OS_Switch", portAddr, 4);
        }
        if (switches & 2) {
            Symbol("OS_Switch_End", portAddr + 8, 4);
        }
        // Bits 2 to 4 choose the functions, whose addresses are 0x08000101, 0x08000111 and
        // 0x08000121. A byte of 0x0B therefore gives both switch labels and the second function.
        for (int f = 0; f < 3; ++f) {
            if (switches & (4u << f)) {
                Symbol(kSwitchFunctions[f], 0x08000100u + 0x10u * static_cast<uint32_t>(f) + 1, 4);
            }
        }

        // Raw patches anywhere in the structures.
        const int patches = in_.ConsumeIntegralInRange<int>(0, 6);
        // Patches come after all structures are written, so a later write cannot undo them.
        for (int i = 0; i < patches; ++i) {
            Patch();
        }

        // Host faults.
        t_.failResult = in_.ConsumeBool() ? 0 : -1;
        const int faulty = in_.ConsumeIntegralInRange<int>(0, 3);
        for (int i = 0; i < faulty; ++i) {
            const auto cb = static_cast<fuzzhost::Callback>(
                in_.ConsumeIntegralInRange<int>(0, fuzzhost::CB_COUNT - 1));
            // Drawing the same callback again replaces its earlier entry, so fewer callbacks than
            // drawn may be faulty.
            t_.faults[cb] = {in_.ConsumeIntegralInRange<uint32_t>(1, 40),
                             in_.ConsumeIntegralInRange<uint32_t>(0, 200)};
        }
        if (in_.ConsumeIntegralInRange<int>(0, 3) == 0) {
            t_.shortReads = {in_.ConsumeIntegralInRange<uint32_t>(1, 20),
                             in_.ConsumeIntegralInRange<uint32_t>(0, 100)};
            t_.shortBytes = in_.ConsumeIntegralInRange<uint32_t>(0, 3);
        }
        // Without a window, the column check in Step and the row checks in Update do not apply.
        if (in_.ConsumeIntegralInRange<int>(0, 15) == 0) {
            t_.window = 0;
        }
    }

    void Patch() {
        const uint32_t address = kRamBase + in_.ConsumeIntegralInRange<uint32_t>(0, kRamSize - 1);
        const uint32_t value = in_.ConsumeIntegral<uint32_t>();
        // One to four bytes at any alignment, so a patch can change just part of a pointer or
        // touch two neighbouring fields.
        t_.Write(address, &value, in_.ConsumeIntegralInRange<uint32_t>(1, 4));
    }

    // ------------------------------------------------------------ the entries
    uint32_t TotalCalls() const {
        // Comparing this sum before and after an entry shows whether the entry reached the host,
        // whichever callback it used.
        uint32_t total = 0;
        for (uint32_t c : t_.calls) {
            total += c;
        }
        return total;
    }

    void Step() {
        const bool compatible = compatible_;
        const uint32_t callsBefore = TotalCalls();
        // Cleared for each step, so that a fault in an earlier step does not relax the checks of
        // this one.
        t_.faultInjected = false;
        switch (in_.ConsumeIntegralInRange<int>(0, 12)) {
            case 0: {
                const int columns = t_.columns;
                Check(RTOS_Init() == 0, "RTOS_Init result");
                // The result must be 0 in any case, but the columns are counted only when the
                // table is usable, a window exists and no fault was injected in this step.
                if (compatible && t_.window != 0 && !t_.faultInjected) {
                    Check(t_.columns == columns + 8, "RTOS_Init did not add eight columns");
                }
                break;
            }
            case 1:
                Check(RTOS_Attach() == (compatible ? 0 : -1), "RTOS_Attach result");
                break;
            case 2:
            case 3:
                Update(compatible);
                break;
            case 4: {
                const int n = RTOS_GetNumThreads();
                Check(n >= 0 && n <= TASKS_MAX, "RTOS_GetNumThreads out of range");
                // Only a usable table ties the answer to the snapshot. With an unusable one the
                // answer must be 0, even if taskCount still holds an earlier count.
                Check(!compatible || n == pluginState.taskCount, "thread count not the snapshot's");
                Check(compatible || n == 0, "RTOS_GetNumThreads without a host");
                break;
            }
            case 5:
                ThreadInfo(compatible);
                break;
            case 6: {
                const uint32_t id = RTOS_GetCurrentThreadId();
                Check(compatible || id == 0, "RTOS_GetCurrentThreadId without a host");
                break;
            }
            case 7:
            case 8:
                Registers(compatible);
                break;
            case 9: {
                SWITCH_INFO info;
                // The pattern makes a count that the entry never wrote stand out instead of
                // reading as a plausible small number.
                std::memset(&info, 0xA5, sizeof info);
                Check(RTOS_GetSwitchInfo(&info) == 0, "RTOS_GetSwitchInfo result");
                Check(info.count <= 3, "more switch functions than names");
                Check(RTOS_GetSwitchInfo(nullptr) == -1, "RTOS_GetSwitchInfo(null)");
                break;
            }
            case 10: {
                // The host hands over an unusable table, or the good one again.
                if (in_.ConsumeBool()) {
                    DEBUGGER_API bad = api_;
                    if (in_.ConsumeBool()) {
                        bad.count = in_.ConsumeIntegral<uint32_t>();
                        // A random draw can hit the correct count, which would make the table
                        // usable again, so that case is turned into 0.
                        if (bad.count == DEBUGGER_API_COUNT) {
                            bad.count = 0;
                        }
                    } else {
                        // Treats the callbacks from GetSymbolInfo on as an array of 17 pointers,
                        // and a single null one must make the table unusable. The index range has
                        // to follow any change to the callbacks in DEBUGGER_API.
                        void** slots = reinterpret_cast<void**>(&bad.GetSymbolInfo);
                        slots[in_.ConsumeIntegralInRange<int>(0, 16)] = nullptr;
                    }
                    PLUGIN_SetAPI(&bad);
                    // Must change together with the table, since later steps take their expected
                    // results from this flag.
                    compatible_ = false;
                } else {
                    PLUGIN_SetAPI(&api_);
                    compatible_ = true;
                }
                // Leaves before the final check, because the local copy of the flag describes the
                // table used before this step.
                return;
            }
            case 11:
                Exports();
                break;
            default: {
                // The target runs on between two stops.
                const int patches = in_.ConsumeIntegralInRange<int>(1, 4);
                for (int i = 0; i < patches; ++i) {
                    Patch();
                }
                return;
            }
        }
        if (!compatible) {
            Check(TotalCalls() == callsBefore, "a host call with an incompatible table");
        }
    }

    // The exports and the entries that never reach the host.
    void Exports() {
        const uint32_t count = in_.ConsumeIntegralInRange<uint32_t>(0, 300);
        // Never smaller than PLUGIN_API: any nonzero count, even 1, must deliver the count and
        // RTOS_Init fields, and the whole structure is copied out below.
        std::vector<uint8_t> table(std::max<size_t>(count, sizeof(PLUGIN_API)), 0xA5);
        const int result = PLUGIN_GetAPI(table.data(), count);
        Check(result == (count == 0 ? -1 : count == PLUGIN_API_COUNT ? 0 : 1), "PLUGIN_GetAPI");
        if (count != 0) {
            PLUGIN_API api;
            std::memcpy(&api, table.data(), sizeof api);
            Check(api.count == PLUGIN_API_COUNT && api.RTOS_Init == RTOS_Init, "PLUGIN_API copy");
            for (size_t i = sizeof(PLUGIN_API); i < table.size(); ++i) {
                // Bytes that the caller asked for beyond the structure have to be cleared,
                // replacing the pattern.
                Check(table[i] == (i < count ? 0 : 0xA5), "PLUGIN_GetAPI fill");
            }
        }
        const uint32_t size = in_.ConsumeIntegralInRange<uint32_t>(0, 8);
        // With size 0 the buffer still has one byte, so data() is a real address. Otherwise it is
        // exactly as large as the size passed.
        std::vector<char> name(std::max<uint32_t>(size, 1), 'x');
        Check(PLUGIN_GetName(name.data(), size) == (size == 0 ? -1 : 0), "PLUGIN_GetName");
        if (size != 0) {
            // One byte goes to the terminator: size 3 gives "Ve", size 1 an empty text, and sizes
            // from 6 up the full name.
            Check(std::string(name.data()) == std::string("Velto").substr(0, size - 1),
                  "PLUGIN_GetName text");
        }
        uint32_t version = 0;
        Check(PLUGIN_GetVersion(&version) == 0 && version == 1, "PLUGIN_GetVersion");
        Check(PLUGIN_GetVersion(nullptr) == 0, "PLUGIN_GetVersion(null)");
        const int state = in_.ConsumeIntegral<int>();
        Check(RTOS_AcceptState(state) == (state == 0 ? 1 : 0), "RTOS_AcceptState");
        Check(RTOS_NoOp() == 0, "RTOS_NoOp");
    }

    void Update(bool compatible) {
        const int state =
            in_.ConsumeIntegralInRange<int>(0, 3) == 0 ? in_.ConsumeIntegral<int>() : 0;
        const uint32_t callsBefore = TotalCalls();
        Check(RTOS_OnStateChange(state) == 0, "RTOS_OnStateChange result");
        if (state != 0) {
            // The entry still returns 0 for such a state, but has to leave the host alone, so
            // there is no new window content to check.
            Check(TotalCalls() == callsBefore, "a host call for a state other than 0");
            return;
        }
        // After a fault or without a window the rows may be incomplete or missing, so only the
        // result checked above counts.
        if (!compatible || t_.window == 0 || t_.faultInjected) {
            return;
        }
        const int n = pluginState.taskCount;
        Check(n >= 0 && n <= TASKS_MAX, "taskCount out of range");
        Check(t_.rows.size() == static_cast<size_t>(n) + 1, "window rows not tasks plus Idle");
        const fuzzhost::Row& idle = t_.rows.back();
        Check(idle.cells[0] == "Idle" && idle.cells[2] == "Idle", "last row not Idle");
        for (int i = 0; i < n; ++i) {
            char id[16];
            // Rows follow the order of the snapshot. The id is upper-case hexadecimal without a
            // prefix, so 0x20000080 reads 20000080.
            std::snprintf(id, sizeof id, "%X", pluginState.tasks[i]->id);
            Check(t_.rows[static_cast<size_t>(i)].cells[6] == id, "row without its task's id");
        }
    }

    void ThreadInfo(bool compatible) {
        // The range goes beyond the snapshot on both sides, so negative and too large indices are
        // tried as well.
        const int index = in_.ConsumeIntegralInRange<int>(-2, 102);
        THREAD_INFO info;
        // The pattern lets the failure branch prove that not a single byte was written, and the
        // success branch find name bytes left unfilled.
        std::memset(&info, 0xA5, sizeof info);
        const bool inRange =
            index >= 0 && index < pluginState.taskCount && pluginState.tasks[index] != nullptr;
        const int result = RTOS_GetThreadInfo(index, &info);
        Check(result == (compatible && inRange ? 0 : -1), "RTOS_GetThreadInfo result");
        if (result != 0) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(&info);
            for (size_t i = 0; i < sizeof info; ++i) {
                Check(bytes[i] == 0xA5, "a failing RTOS_GetThreadInfo wrote");
            }
            return;
        }
        const TASK_INFO* record = pluginState.tasks[index];
        Check(info.id == record->id, "thread id not the record's");
        Check(info.isCurrent == (record->id == pluginState.currentTask ? 1u : 0u), "isCurrent");
        const size_t length = strnlen(info.name, sizeof info.name);
        // The length is tested first, so strcmp runs only on a name whose terminator was found
        // within the bound.
        Check(length <= TASK_NAME_MAX && std::strcmp(info.name, record->nameText) == 0,
              "thread name not the record's");
        for (size_t i = length; i < sizeof info.name; ++i) {
            Check(info.name[i] == 0, "thread name not zero-filled");
        }
        Check(RTOS_GetThreadInfo(index, nullptr) == -1, "RTOS_GetThreadInfo(null)");
    }

    void Registers(bool compatible) {
        const bool wide = in_.ConsumeBool();
        const size_t width = wide ? 8 : 4;
        const int count = in_.ConsumeIntegralInRange<int>(1, 20);
        uint32_t id = in_.ConsumeIntegral<uint32_t>();
        // Seven of eight requests aim at a task in the snapshot; the rest keep an arbitrary id. A
        // null record also leaves the arbitrary id in place.
        if (pluginState.taskCount > 0 && in_.ConsumeIntegralInRange<int>(0, 7) != 0) {
            const TASK_INFO* record =
                pluginState.tasks[in_.ConsumeIntegralInRange<int>(0, pluginState.taskCount - 1)];
            id = record != nullptr ? record->id : id;
        }
        std::string names;
        for (int i = 0; i < count; ++i) {
            names += kRegisterNames[in_.ConsumeIntegralInRange<size_t>(
                0, sizeof kRegisterNames / sizeof kRegisterNames[0] - 1)];
            // A doubled comma puts an empty name into the list, as in R0,,R4, so the text may hold
            // more fields than count. The values and status buffers have exactly count slots, so a
            // write beyond them goes out of bounds.
            names += in_.ConsumeIntegralInRange<int>(0, 7) == 0 ? ",," : ",";
        }
        std::vector<uint8_t> values(width * static_cast<size_t>(count), 0xA5);
        std::vector<uint8_t> status(static_cast<size_t>(count), 0xA5);
        const auto entry = wide ? RTOS_GetThreadRegsWide : RTOS_GetThreadRegs;
        const int result = entry(id, nullptr, values.data(), status.data(), names.c_str(), count);
        Check(result == 0 || result == -1, "register request result");
        if (!compatible) {
            // An unusable table must leave the output as it was. This differs from a request that
            // fails with a usable table, where the rules below still demand an answer in each
            // slot.
            Check(result == -1 && values[0] == 0xA5 && status[0] == 0xA5,
                  "register request without a host wrote");
            return;
        }
        for (int p = 0; p < count; ++p) {
            uint32_t value;
            std::memcpy(&value, &values[width * static_cast<size_t>(p)], 4);
            Check(status[p] == 0 || status[p] == 0xFF, "status byte not 0 or 0xFF");
            // Unavailable means status 0xFF and value 0. Together with the next check, a failed
            // request must mark all its slots 0xFF and clear them, since the buffers started as
            // 0xA5.
            Check(status[p] == 0 || value == 0, "unavailable register with a value");
            Check(result == 0 || status[p] == 0xFF, "failed request answered a register");
            if (wide) {
                uint32_t upper;
                std::memcpy(&upper, &values[width * static_cast<size_t>(p) + 4], 4);
                // The slot was filled with 0xA5, so the entry has to store zeros here, not merely
                // skip the upper half.
                Check(upper == 0, "upper half of a wide slot written");
            }
        }
    }

    // The order of the Consume calls is the format of the input: adding, removing or moving one
    // gives existing seeds another meaning.
    FuzzedDataProvider& in_;
    fuzzhost::Target t_;
    DEBUGGER_API api_{};
    // Starts true because Run installs the complete table before the first step.
    bool compatible_ = true;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    FuzzedDataProvider in(data, length);
    // The harness is a temporary, so its target is destroyed at the end of this statement and the
    // next input builds a new one.
    Harness(in).Run();
    return 0;
}
