// SPDX-License-Identifier: Apache-2.0
#include "host/proxy/plugin_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/cpu_port.h"
#include "host/kernel_facts.h"
#include "host/kernel_model.h"
#include "host/proxy/saved_frames.h"
#include "host/target.h"
#include "host/task_stacks.h"
#include "host/task_table.h"
#include "host/text_escape.h"
#include "regs/frame_words.h"

namespace velto::proxy {
namespace {

// The program's symbols as the plug-in sees them; while lean, without the
// task members that only the task window's counters and stack cells read
// (run count, preemptions, stack size and bottom, run time, load): none of
// the proxy's thread answers depends on them, and without them the walk
// reads 24 of a task structure's bytes in place of 52. The plug-in takes
// a member it cannot find as absent and skips its read.
class ListSymbols final : public SymbolSource {
  public:
    explicit ListSymbols(const SymbolSource& all) : all_(all) {}
    void SetLean(bool on) { lean_ = on; }

    std::optional<Extent> Global(std::string_view name) const override { return all_.Global(name); }
    std::optional<Extent> Member(std::string_view type, std::string_view member) const override {
        static constexpr MEMBER_ID kWindowOnly[] = {MEMBER_NUMACTIVATIONS, MEMBER_NUMPREEMPTIONS,
                                                    MEMBER_STACKSIZE,      MEMBER_PSTACKBOT,
                                                    MEMBER_EXECTOTAL,      MEMBER_LOAD};
        if (lean_ && std::any_of(std::begin(kWindowOnly), std::end(kWindowOnly), [&](MEMBER_ID id) {
                return member == KernelModel::MemberName(id);
            }))
            return std::nullopt;
        return all_.Member(type, member);
    }
    std::optional<uint32_t> TypeSize(std::string_view type) const override {
        return all_.TypeSize(type);
    }

  private:
    const SymbolSource& all_;
    bool lean_ = false;
};

class PluginProvider final : public ThreadProvider {
  public:
    PluginProvider(std::shared_ptr<PluginKernel> kernel, MemorySource& link,
                   ProviderOptions options, const DiagnosticSink& diagnostics)
        : kernel_(std::move(kernel)),
          options_(options),
          symbols_(kernel_->Symbols()),
          target_(symbols_, link),
          driver_(kernel_->Loaded(), target_, [this](const std::string& line) { Note(line); }),
          diagnostics_(diagnostics),
          check_(kernel_->Layout(), options.input) {
        // A dump's memory is in this process: its walk reads the records
        // whole, so that one its images cut is seen as unreadable.
        symbols_.SetLean(!options_.stackUse && !options_.dump);
    }

    Result<uint32_t> CurrentTask() override {
        if (!attached_) {
            if (auto st = Attach(); !st)
                return st.error();
        }
        return driver_.CurrentTask();
    }

    std::optional<bool> ReadOnlyMatches() const override { return check_.contentsMatch(); }

    FrameShape SavedFrame() const override {
        // The software-saved R4-R11 with their control word and the resume
        // address or EXC_RETURN, then the hardware's 8 words; with S16-S31
        // and the hardware's S0-S15, FPSCR and reserve where the FPU's
        // registers were stacked. ARM: the short frame of a task that
        // blocked, the whole one of a task the tick took.
        FrameShape shape;
        shape.basic = shape.extended = LAYOUT_CORTEX_M_COUNT * 4;
        const KernelModel& model = kernel_->Model();
        const CpuPort port = model.Cpu();
        if (port.mProfile && port.fpu) {
            shape.kind = FrameShape::Kind::kExcReturn;
            shape.extended = LAYOUT_CORTEX_M_FPU_COUNT * 4;
        } else if (!port.mProfile) {
            shape.basic = LAYOUT_ARM_SHORT_COUNT * 4;
            shape.extended = LAYOUT_ARM_COUNT * 4;
            if (model.Port() == PORT_ARM) {
                shape.kind = FrameShape::Kind::kSwitchPoint;
                shape.switchPoint = model.PortProbe()->extent->value & ~1u;
            }
        }
        return shape;
    }

    // The suspended tasks' saved stack pointers, whose frames hold the PCs
    // the checks ask.
    static std::vector<uint32_t> SuspendedStackPointers(const Snapshot& snapshot) {
        std::vector<uint32_t> sps;
        for (const TaskView& t : snapshot.tasks) {
            if (!t.current && t.readable && t.stackPointer.value_or(0) != 0)
                sps.push_back(*t.stackPointer);
        }
        return sps;
    }

    Result<TaskList> Refresh() override {
        // Attach again at every walk: a session that began at reset saw
        // the kernel's variables before the start-up code set them (its
        // version among them, which chooses the frame layouts).
        // A dump's memory is in this process: its walk reads the records
        // whole, so that one its images cut is seen as unreadable.
        symbols_.SetLean(!options_.stackUse && !options_.dump);
        walkRegisters_ = {};
        if (auto st = Attach(); !st)
            return st.error();
        auto snapshot = driver_.Refresh(options_.stackUse);
        if (!snapshot) {
            return snapshot.error();
        }
        for (const TaskView& t : snapshot->tasks) {
            if (!t.current)
                walkRegisters_.suspended.push_back(t.id);
        }
        if (auto checked = CheckOnce(*snapshot); !checked) {
            return checked.error();
        }
        TaskList list;
        for (size_t i = 0; i < snapshot->threads.size(); ++i) {
            const ThreadEntry& thread = snapshot->threads[i];
            TaskThread t;
            t.id = thread.id;
            t.name = thread.name;
            // The window row of the same task (rows follow the snapshot).
            if (i < snapshot->tasks.size() && snapshot->tasks[i].id == thread.id) {
                const TaskView& row = snapshot->tasks[i];
                t.status = row.status;
                t.priority = row.priorityText;
                t.stack = row.stackText;
                t.stackPointer = row.stackPointer.value_or(0);
            }
            list.tasks.push_back(std::move(t));
        }
        list.current = snapshot->currentId;
        return list;
    }

    Result<std::vector<std::optional<uint32_t>>> Registers(
        uint32_t taskId, std::span<const std::string> names) override {
        auto saved = SavedRegisters(taskId, names);
        if (!saved) {
            if (saved.error().code == Errc::kNotFound) {
                return MakeError(Errc::kTargetError, "the task's saved frame cannot be read");
            }
            return saved.error();
        }
        std::vector<std::optional<uint32_t>> out(names.size());
        for (size_t i = 0; i < names.size() && i < saved->size(); ++i) {
            out[i] = (*saved)[i].value;
        }
        return out;
    }

    Result<std::string> TaskTable() override {
        symbols_.SetLean(false);  // the whole window, attached afresh
        auto snapshot = driver_.Inspect();
        if (!snapshot)
            return snapshot.error();
        // The table of velto tasks: the stacks judged, their verdicts shown.
        auto stacks = JudgeTaskStacks(*snapshot, target_);
        if (!stacks)
            return stacks.error();
        return velto::TasksTable(*snapshot, *stacks);
    }

    Result<std::string> RegisterTable(std::optional<std::string> task) override {
        symbols_.SetLean(false);
        auto snapshot = driver_.Inspect();
        if (!snapshot)
            return snapshot.error();
        std::vector<std::string> wanted;
        if (task)
            wanted.push_back(*task);
        auto selected = SelectTasks(*snapshot, wanted, false);
        if (!selected)
            return selected.error();
        const std::vector<std::string> names = RegisterNames(kernel_->Model().Cpu());
        std::string warnings;
        std::vector<TaskRegisters> all;
        for (const TaskView* t : *selected) {
            auto entry = SavedTaskRegisters(driver_, *t, names, [&](const std::string& line) {
                warnings += TerminalSafe(line) + "\n";
            });
            if (!entry)
                return entry.error();
            all.push_back(std::move(*entry));
        }
        return warnings + RegsText(all);
    }

  private:
    // One task's saved registers. The first task asked after a walk is
    // answered alone; a second one by the same names means that gdb goes
    // through the thread list (info threads, an IDE's view, every
    // backtrace), and every suspended task's come at once, with the
    // plug-in's output captured once.
    Result<std::vector<SavedRegister>> SavedRegisters(uint32_t taskId,
                                                      std::span<const std::string> names) {
        WalkRegisters& w = walkRegisters_;
        const bool sameNames =
            std::equal(names.begin(), names.end(), w.names.begin(), w.names.end());
        if (sameNames) {
            if (auto it = w.byTask.find(taskId); it != w.byTask.end())
                return it->second;
        }
        if (!sameNames || !w.first || *w.first == taskId || !w.byTask.empty()) {
            if (!sameNames) {
                w.names.assign(names.begin(), names.end());
                w.byTask.clear();
            }
            w.first = taskId;
            return driver_.Registers(taskId, names);
        }
        auto each = driver_.RegistersOfEach(w.suspended, names);
        if (!each)
            return each.error();
        for (std::size_t i = 0; i < w.suspended.size(); ++i)
            w.byTask.emplace(w.suspended[i], std::move((*each)[i]));
        if (auto it = w.byTask.find(taskId); it != w.byTask.end())
            return it->second;
        return driver_.Registers(taskId, names);
    }

    // A failed attach leaves an empty list, as the plug-in reports it; only
    // a failure of the link is an error.
    Status Attach() {
        if (!attached_)
            Warn(check_.CheckContents(target_.Memory()));
        attached_ = true;
        if (auto st = driver_.Attach(); !st && st.error().code != Errc::kPlugin)
            return st;
        return {};
    }

    // Every plausibility check once per session, at the first walk that
    // finds tasks (or at the first walk of a dump, whose list is final);
    // after it, the checks of each walk, each kind still said once.
    Status CheckOnce(const Snapshot& snapshot) {
        if (checkedAll_ || (snapshot.tasks.empty() && !options_.dump)) {
            Warn(check_.Check(snapshot, target_.Memory()));
            return {};
        }
        checkedAll_ = true;
        // The checks judge each saved stack pointer against its stack's
        // bounds and whether the stack is used up to its bottom: the
        // records' bounds (whatever the walk left out) and the stacks'
        // bottom words, never whole stacks; and each suspended task's saved
        // PC, whose frame words come with the bottom words.
        TargetRef whole(kernel_->Symbols(), target_.Memory());
        const std::vector<uint32_t> sps = SuspendedStackPointers(snapshot);
        const FrameShape shape = SavedFrame();
        auto stacks = JudgeTaskStacks(snapshot, whole, std::nullopt, StackReads::kBottom,
                                      SavedPcWords(sps, shape));
        if (!stacks)
            return stacks.error();
        if (auto st = FetchExtendedPcs(target_.Memory(), sps, shape); !st)
            return st.error();
        auto lines = check_.CheckAll(snapshot, *stacks, driver_, target_);
        if (!lines)
            return lines.error();
        Warn(*lines);
        return {};
    }

    void Warn(const std::vector<std::string>& lines) {
        for (const std::string& line : lines)
            Note("warning: " + line);
    }

    // A line of the plug-in or of the checks: logged and kept for gdb's
    // console, once per session (the plug-in repeats its warnings at every
    // attach).
    void Note(const std::string& line) {
        constexpr std::size_t kKept = 100;
        const std::string text = DiagnosticText(line);
        if (std::find(warnings_.begin(), warnings_.end(), text) != warnings_.end() ||
            warnings_.size() >= kKept)
            return;
        warnings_.push_back(text);
        if (diagnostics_)
            diagnostics_(text.substr(text.find(' ') + 1));  // the log says "velto: " itself
    }

    Result<std::string> KernelFacts() override {
        return velto::KernelFacts(kernel_->Symbols(), target_.Memory());
    }

    const std::vector<std::string>& Warnings() const override { return warnings_; }

    std::shared_ptr<PluginKernel> kernel_;
    ProviderOptions options_;
    ListSymbols symbols_;
    TargetRef target_;
    PluginDriver driver_;
    DiagnosticSink diagnostics_;
    TaskCheck check_;                    // warns once per session of each kind
    std::vector<std::string> warnings_;  // of this session, each once
    bool attached_ = false;
    bool checkedAll_ = false;
    // The saved registers of the last walk's tasks (SavedRegisters).
    struct WalkRegisters {
        std::vector<uint32_t> suspended;  // the walk's tasks but the running one
        std::vector<std::string> names;   // asked last
        std::optional<uint32_t> first;    // the task asked by them first
        std::map<uint32_t, Result<std::vector<SavedRegister>>> byTask;
    } walkRegisters_;
};

}  // namespace

std::shared_ptr<PluginKernel> PluginKernel::Of(std::shared_ptr<const input::Input> input) {
    return std::shared_ptr<PluginKernel>(new PluginKernel(std::move(input)));
}

ProviderFactory PluginFactory(std::shared_ptr<PluginKernel> kernel, ProviderOptions options,
                              DiagnosticSink diagnostics) {
    return [self = std::move(kernel), options, diagnostics = std::move(diagnostics)](
               MemorySource& link) -> Result<std::unique_ptr<ThreadProvider>> {
        return std::unique_ptr<ThreadProvider>(
            new PluginProvider(self, link, options, diagnostics));
    };
}

}  // namespace velto::proxy
