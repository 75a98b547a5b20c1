// SPDX-License-Identifier: Apache-2.0
#include "host/task_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "host/kernel_model.h"
#include "host/memory.h"
#include "host/text_escape.h"
#include "plugin/le_word.h"
#include "plugin/state.h"

namespace velto {
namespace {

// A name a person gave a task: well-formed UTF-8 without controls.
bool Printable(std::string_view name) {
    // Validity is checked first, so the loop below may look at single bytes and take 0xC2 for the
    // lead byte of a two-byte character.
    if (!IsValidUtf8(name)) {
        return false;
    }
    for (size_t i = 0; i < name.size(); ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        // The controls U+0080 to U+009F are encoded as 0xC2 followed by 0x80 to 0x9F, so a
        // single-byte test would miss them: C2 85 is refused, while C2 A9 (U+00A9) passes.
        const bool c1 =
            c == 0xC2 && i + 1 < name.size() && static_cast<unsigned char>(name[i + 1]) < 0xA0;
        if (c < 0x20 || c == 0x7F || c1) {
            return false;
        }
    }
    return true;
}

// A task as messages name it: by name when it has a readable one.
std::string Quoted(const TaskView& task) {
    // An empty or unprintable name falls back to the record's address, so that no control
    // character of a damaged name gets into a message through here.
    return task.name && !task.name->empty() && Printable(*task.name)
               ? "'" + *task.name + "'"
               : fmt::format("0x{:08X}", task.id);
}

}  // namespace

// Adds the sentence that sums up what the findings suggest. The checks end with it, so each can be
// called alone and still conclude. mismatch_ is kept in the object, so one set by an earlier check
// counts too. Once is asked last: a call without a mismatch, or one made while the conclusion is
// deferred, does not reach it.
void TaskCheck::Conclude(std::vector<std::string>& out) {
    if (!mismatch_ || deferConclusion_ || !Once("conclusion")) {
        return;
    }
    out.push_back(fmt::format(
        "so {} may not belong to '{}' (another build, port or kernel version), or it lies at "
        "another address than it was taken from: check both",
        input_, layout_.name));
}

Result<std::vector<std::string>> TaskCheck::CheckAll(const Snapshot& snapshot,
                                                     std::span<const StackJudgement> stacks,
                                                     PluginDriver& driver, Target& target) {
    // Each check that Findings runs calls Conclude itself. Deferring holds those calls back, so
    // that the conclusion follows the last finding instead of standing between them. The flag is
    // cleared before the result is looked at, so a failed run does not leave later checks silent.
    deferConclusion_ = true;
    auto out = Findings(snapshot, stacks, driver, target);
    deferConclusion_ = false;
    if (out) {
        Conclude(*out);
    }
    return out;
}

// Runs the checks in a fixed order and joins what they say: memory contents, kernel version and
// list end (both only for a list with tasks), records and names, stacks, saved PCs. An error from
// following the list, or from the plug-in's registers, ends the run and drops the findings
// gathered until then.
Result<std::vector<std::string>> TaskCheck::Findings(const Snapshot& snapshot,
                                                     std::span<const StackJudgement> stacks,
                                                     PluginDriver& driver, Target& target) {
    MemorySource& memory = target.Memory();
    std::vector<std::string> out = CheckContents(memory);
    const auto add = [&](std::vector<std::string> more) {
        out.insert(out.end(), more.begin(), more.end());
    };
    // Said here only: a live session that starts at reset sees an empty
    // list before the kernel has run, and RAM that holds no version yet.
    if (snapshot.tasks.empty()) {
        if (Once("empty")) {
            out.push_back(
                "the kernel's task list is empty: the kernel had not created its tasks yet, or "
                "the list head was read from other memory than the kernel's");
            mismatch_ = true;
        }
    } else {
        add(CheckVersion(memory));
        auto end = CheckListEnd(snapshot, target);
        if (!end) {
            return end.error();
        }
        add(std::move(*end));
    }
    add(Check(snapshot, memory));
    add(CheckStacks(snapshot, stacks));
    const std::array<std::string, 1> pc = {"PC"};
    std::vector<std::optional<uint32_t>> pcs;
    for (const TaskView& task : snapshot.tasks) {
        // The empty entry keeps pcs in step with snapshot.tasks, since CheckPcs pairs the two by
        // index. The current task is thereby left out of the PC check, which speaks of suspended
        // tasks only.
        if (task.current) {
            pcs.emplace_back();
            continue;
        }
        auto saved = driver.Registers(task.id, pc);
        // kNotFound only means that this task has no saved PC to give: it becomes an empty entry.
        // Every other error is passed on.
        if (!saved && saved.error().code != Errc::kNotFound) {
            return saved.error();
        }
        pcs.push_back(saved && !saved->empty() ? saved->front().value : std::nullopt);
    }
    add(CheckPcs(snapshot, pcs));
    return out;
}

Result<std::vector<std::string>> TaskCheck::CheckListEnd(const Snapshot& snapshot, Target& target) {
    // The plug-in's walk ends at a task it cannot read, or at its limit:
    // say where the list went on.
    std::vector<std::string> out;
    // Needs a snapshot with at least one task; Findings calls this only in its branch for a list
    // that is not empty.
    const TaskView& last = snapshot.tasks.back();
    const KernelModel model = KernelModel::Of(target.Symbols());
    auto link = model.NextLink(last.id, target.Memory());
    if (!link) {
        return link.error();
    }
    // A link that cannot be read, 0 and 0xFFFFFFFF all count as the end of the list, with nothing
    // to say. CountLeftOut stops at the same two values.
    if (!*link || **link == 0 || **link == 0xFFFFFFFFu) {
        return out;
    }
    // The word only probes whether the next record is there: the number of bytes read matters,
    // their value is not used.
    std::array<uint8_t, 4> word{};
    auto read = target.Memory().Read(**link, word);
    if (!read) {
        return read.error();
    }
    // Check uses the same "unreadable" key for a record that cannot be read. In Findings this one
    // comes first, and it names the task the list went on from.
    if (*read < word.size() && Once("unreadable")) {
        out.push_back(fmt::format(
            "the task list goes on from task {} to 0x{:08X}, outside the target's readable "
            "memory: the tasks from there on cannot be shown (a damaged list, or {} lacks the "
            "RAM there)",
            Quoted(last), **link, input_));
    }
    // A readable next record is worth a count only when the snapshot has reached TASKS_MAX, that
    // is, when the limit may be what cut the list.
    if (*read == word.size() && snapshot.tasks.size() >= static_cast<std::size_t>(TASKS_MAX)) {
        auto more = CountLeftOut(snapshot, **link, model, target.Memory());
        if (!more) {
            return more.error();
        }
        if (!more->empty() && Once("cut")) {
            out.push_back(*more);
        }
    }
    return out;
}

Result<std::string> TaskCheck::CountLeftOut(const Snapshot& snapshot, uint32_t next,
                                            const KernelModel& model, MemorySource& memory) {
    // How many tasks follow the last one shown: the list followed on, as
    // far as it is readable, until it ends or comes back to a task seen.
    std::set<uint32_t> seen;
    // The tasks shown go in first, so that a list leading back to one of them ends the count as a
    // loop does.
    for (const TaskView& task : snapshot.tasks) {
        seen.insert(task.id);
    }
    if (seen.count(next) != 0) {
        return std::string();  // a loop, which Check says
    }
    std::size_t more = 0;
    std::string end = "where the list ends";
    // A task is counted once its link has been followed: for next = A, A linking to B and B to 0,
    // more goes 0, 1, 2 and the message says 2 more. The bound is tested before the link is read,
    // so at most kMaxLeftOutCount links are read however long a damaged list runs.
    for (uint32_t at = next; at != 0 && at != 0xFFFFFFFFu; ++more) {
        if (more == kMaxLeftOutCount) {
            end = "and the count stops there";
            break;
        }
        if (!seen.insert(at).second) {
            end = "before the list comes back to a task counted already (it loops)";
            break;
        }
        auto link = model.NextLink(at, memory);
        if (!link) {
            return link.error();
        }
        // Leaving here skips the increment, so the task whose own link cannot be read is not in
        // the count.
        if (!*link) {
            end = "up to memory that cannot be read";
            break;
        }
        at = **link;
    }
    return fmt::format(
        "the task list holds more tasks than the {} shown: {}{} more follow task {}, {}; "
        "the tasks past the limit are not shown",
        TASKS_MAX, more == kMaxLeftOutCount ? "at least " : "", more, Quoted(snapshot.tasks.back()),
        end);
}

// Compares the program's sample bytes with the target's memory. A difference does not set
// mismatch_, so Conclude adds its sentence here only when another check has set it.
std::vector<std::string> TaskCheck::CheckContents(MemorySource& memory) {
    std::vector<std::string> out;
    std::optional<bool> match;
    std::vector<ByteRange> samples;
    for (const ProgramLayout::Sample& sample : layout_.samples) {
        samples.push_back({sample.address, static_cast<uint32_t>(sample.bytes.size())});
    }
    // In one batch; a failed link fails the reads below too, which then
    // compare nothing.
    (void)memory.WillRead(samples);
    for (const ProgramLayout::Sample& sample : layout_.samples) {
        std::vector<uint8_t> target(sample.bytes.size());
        auto read = memory.Read(sample.address, target);
        if (!read || *read != target.size())
            continue;  // not readable there: nothing to compare
        // Stays empty until a sample could be compared, then is true only while every compared one
        // is equal: equal, different, equal gives true, false, false. So contentsMatch_ tells
        // "nothing compared" from "differs".
        match = match.value_or(true) && target == sample.bytes;
        if (target != sample.bytes && Once("contents")) {
            out.push_back(fmt::format(
                "the target's memory at 0x{:08X}{} differs from '{}': the target runs another "
                "build than this program, and what is shown may be wrong",
                sample.address, sample.what.empty() ? "" : " (" + sample.what + ")", layout_.name));
        }
    }
    contentsMatch_ = match;
    Conclude(out);
    return out;
}

std::vector<std::string> TaskCheck::CheckVersion(MemorySource& memory) {
    std::vector<std::string> out;
    if (const auto& version = layout_.kernelVersion) {
        std::array<uint8_t, 4> word{};
        auto read = memory.Read(version->address, word);
        // A failed or short read is no mismatch. Once comes last, so it is asked only when the
        // versions really differ.
        if (read && *read == word.size() && LE_Word(word.data()) != version->value &&
            Once("version")) {
            out.push_back(fmt::format(
                "the kernel version in memory, {} at 0x{:08X} (OS_Version), is not the "
                "program's {}: frames and records are read with the wrong kernel's layout",
                LE_Word(word.data()), version->address, version->value));
            mismatch_ = true;
        }
    }
    Conclude(out);
    return out;
}

// Looks at each record's place in memory and at the names. Only garbled names set mismatch_; a
// repeated, unreadable or read-only record, or a list without names, is reported without leading
// to the conclusion by itself.
std::vector<std::string> TaskCheck::Check(const Snapshot& snapshot, MemorySource& memory) {
    std::vector<std::string> out;
    std::map<uint32_t, int> seen;
    for (const TaskView& task : snapshot.tasks) {
        // Equal to 2 rather than above 1: a task raises this at its second appearance and not at
        // later ones. For the list A, B, A it is the third entry.
        if (++seen[task.id] == 2 && Once("repeat")) {
            out.push_back(fmt::format(
                "the task list comes back to task 0x{:08X}: it is looped or damaged, and the "
                "tasks from there on are repeats",
                task.id));
        }
        std::array<uint8_t, 4> word{};
        auto read = memory.Read(task.id, word);
        // A failed read does not count as unreadable memory; only a short one does, or a task the
        // snapshot itself marks as not readable.
        if (((read && *read < word.size()) || !task.readable) && Once("unreadable")) {
            out.push_back(fmt::format(
                "the record of task 0x{:08X} lies outside the target's readable memory, wholly "
                "or in part, and its values are not shown: the task list runs into memory that "
                "is not there (a damaged list, or a dump at another address than the RAM it "
                "holds)",
                task.id));
        } else if (ProgramLayout::Inside(layout_.readOnly, task.id) && Once("read-only")) {
            out.push_back(fmt::format(
                "task 0x{:08X} lies in the program's code or constants, where no task can be: "
                "the RAM or the program is not the one the target ran",
                task.id));
        }
    }
    // Any name present counts here, even an empty or garbled one: those are judged by the loop
    // below. A single task without a name is not enough for the finding.
    const bool named = std::any_of(snapshot.tasks.begin(), snapshot.tasks.end(),
                                   [](const TaskView& t) { return t.name.has_value(); });
    if (snapshot.tasks.size() >= 2 && !named && Once("names")) {
        out.push_back("no task has a readable name: the RAM may not be the one the target ran");
    }
    size_t bad = 0;
    const TaskView* example = nullptr;
    for (const TaskView& task : snapshot.tasks) {
        if (task.name && (task.name->empty() || !Printable(*task.name))) {
            ++bad;
            // Keeps the first bad name as the example, so example is set whenever bad is above 0.
            example = example != nullptr ? example : &task;
        }
    }
    if (bad > 0 && Once("garbled names")) {
        out.push_back(fmt::format(
            "{} of {} task names are empty or unprintable (task 0x{:08X}: \"{}\"), which a "
            "kernel's task names are not",
            bad, snapshot.tasks.size(), example->id, example->name->substr(0, 16)));
        mismatch_ = true;
    }
    Conclude(out);
    return out;
}

// Entry i of stacks must be the judgement of task i. If the lengths differ, the surplus of the
// longer one is ignored.
std::vector<std::string> TaskCheck::CheckStacks(const Snapshot& snapshot,
                                                std::span<const StackJudgement> stacks) {
    std::vector<std::string> out;
    size_t outside = 0;
    size_t usedUp = 0;
    size_t known = 0;
    const TaskView* example = nullptr;
    const StackJudgement* exampleStack = nullptr;
    for (size_t i = 0; i < snapshot.tasks.size() && i < stacks.size(); ++i) {
        const StackJudgement& stack = stacks[i];
        if (stack.verdict == StackVerdict::kSpOutside) {
            ++outside;
            if (example == nullptr) {
                example = &snapshot.tasks[i];
                exampleStack = &stack;
            }
        }
        // Stacks whose use is unknown stay out of both numbers, so that the share below is taken
        // of the measured stacks only.
        if (const std::optional<bool> up = stack.UsedUp()) {
            ++known;
            usedUp += *up ? 1 : 0;
        }
    }
    if (outside > 0 && Once("sp outside")) {
        out.push_back(fmt::format(
            "the saved stack pointer of {} of {} tasks lies outside its stack (task {}: {}){}",
            outside, snapshot.tasks.size(), Quoted(*example), exampleStack->evidence,
            outside == 1 ? ": that stack overflowed, or its record was overwritten" : ""));
        // One pointer outside its stack can be that task's own overflow; from two on it counts as
        // a sign that program and memory do not match.
        mismatch_ = mismatch_ || outside > 1;
    }
    // More than half must be used up: 2 of 4 is not reported (4 > 4 fails), 3 of 4 is (6 > 4), and
    // of 2 known stacks both must be.
    if (known >= 2 && usedUp * 2 > known && Once("used up")) {
        out.push_back(fmt::format(
            "the stacks of {} of {} tasks are used up to their bottom, with no fill pattern "
            "left, which real use seldom gives",
            usedUp, known));
        mismatch_ = true;
    }
    Conclude(out);
    return out;
}

std::vector<std::string> TaskCheck::CheckPcs(const Snapshot& snapshot,
                                             std::span<const std::optional<uint32_t>> pcs) {
    std::vector<std::string> out;
    size_t outside = 0;
    size_t known = 0;
    std::optional<std::pair<const TaskView*, uint32_t>> example;
    for (size_t i = 0; i < snapshot.tasks.size() && i < pcs.size(); ++i) {
        // Without code ranges in the layout nothing is known, and no PC is called outside.
        if (!pcs[i] || layout_.code.empty()) {
            continue;
        }
        ++known;
        // Bit 0 is cleared before the lookup, so a saved 0x08000101 is looked up, and quoted in
        // the message, as 0x08000100.
        const uint32_t pc = *pcs[i] & ~1u;
        if (!ProgramLayout::Inside(layout_.code, pc)) {
            ++outside;
            if (!example) {
                example = std::pair{&snapshot.tasks[i], pc};
            }
        }
    }
    if (outside > 0 && Once("pc outside")) {
        out.push_back(fmt::format(
            "the saved PC of {} of {} suspended tasks lies outside the program's code (task {}: "
            "0x{:08X}): their frames are not what this program's kernel saves, or the records "
            "are not tasks",
            outside, known, Quoted(*example->first), example->second));
        // Unlike the stack pointers in CheckStacks, a single PC outside the code is enough for a
        // mismatch.
        mismatch_ = true;
    }
    Conclude(out);
    return out;
}

}  // namespace velto
