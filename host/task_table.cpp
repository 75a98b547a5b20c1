// SPDX-License-Identifier: Apache-2.0
#include "host/task_table.h"

#include <fmt/format.h>

#include <algorithm>

#include "host/core_registers.h"
#include "host/text.h"
#include "host/text_escape.h"
#include "plugin/window_columns.h"

namespace velto {
namespace {

// Lays out tasks and their saved registers as text for the terminal, and picks the tasks and
// registers to show. For the task window, the plug-in's cells gain a marker in front and a stack
// use cell behind, and pass through one formatter that makes them safe to print and lines them up.
// For registers, tasks are selected as pointers into the snapshot, their values are fetched
// through the driver, and the result is printed per task; the snapshot must therefore outlive the
// selection. A stack use above this percentage raises the alarm mark.
constexpr uint32_t STACK_WARN_PERCENT = 90;

// Expects names in lower case, so Shown lowers them before asking. The stack pointer also starts
// with an s and has to be excluded by name.
bool IsFloat(const std::string& name) {
    return (name[0] == 's' && name != "sp") || name == "fpscr";
}

// The register header names a task the way the task window's ID column
// writes it, with the 0x that --task accepts.
std::string TaskTitle(const TaskView& task) {
    return fmt::format("{} (id 0x{:X}){}",
                       task.name ? TerminalSafe(*task.name) : std::string("(no name)"), task.id,
                       task.current ? ", running" : "");
}

// Columns on the terminal: one per character of well-formed UTF-8 (what
// TerminalSafe leaves), so that names with accents still line up.
size_t Width(const std::string& text) {
    // Bytes of the form 10xxxxxx continue a character and are not counted: an e with an acute
    // accent is the two bytes C3 A9 and counts as one column.
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The cells of a task whose record cannot be read hold the zeros of failed
// reads: only its name and id stay, and the status says why.
void BlankUnreadable(const std::vector<std::string>& columns, std::vector<std::string>& row) {
    // Cell 0 of a row is the running marker, which has no title in columns, so the title at c
    // belongs to the cell at c + 1.
    for (size_t c = 0; c < columns.size() && c + 1 < row.size(); ++c) {
        const std::string& title = columns[c];
        if (title == WINDOW_COLUMN_TITLES[WINDOW_COLUMN_STATUS]) {
            row[c + 1] = "unreadable";
        } else if (title != WINDOW_COLUMN_TITLES[WINDOW_COLUMN_NAME] &&
                   title != WINDOW_COLUMN_TITLES[WINDOW_COLUMN_ID]) {
            row[c + 1].clear();
        }
    }
}

}  // namespace

// Works in two passes, because no line can be padded before the widest cell of each column is
// known. Widths are taken after TerminalSafe, which may change a cell's length. Rows may differ in
// length.
std::string FormatTable(const std::vector<std::vector<std::string>>& rows) {
    // Cells hold target text (task names): no byte of it reaches the
    // terminal as a control.
    std::vector<std::vector<std::string>> shown;
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        auto& cells = shown.emplace_back();
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) {
            cells.push_back(TerminalSafe(row[i]));
            widths[i] = std::max(widths[i], Width(cells.back()));
        }
    }
    std::string out;
    for (const auto& row : shown) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                // The width is the maximum over the column, so the subtraction cannot go below
                // zero; the 2 is the gap between columns.
                line.append(widths[i] - Width(row[i]) + 2, ' ');
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += line + '\n';
    }
    return out;
}

// Rounds down: 1000 of 1024 bytes gives 97. The product is taken in 64 bits because 32 bits would
// overflow from 42949673 bytes used. A size of 0 gives no value instead of a division by zero.
std::optional<uint32_t> StackPercent(const TaskView& task) {
    if (!task.stackUsed || !task.stackSize || *task.stackSize == 0) {
        return std::nullopt;
    }
    return static_cast<uint32_t>(uint64_t{*task.stackUsed} * 100 / *task.stackSize);
}

// Compares products instead of the rounded percentage, so the alarm can start while the table
// still says 90%: for 922 of 1024 bytes, 92200 is above 92160, but for 921 bytes, 92100 is not.
bool StackAlarm(const TaskView& task) {
    return task.stackUsed && task.stackSize &&
           uint64_t{*task.stackUsed} * 100 > uint64_t{*task.stackSize} * STACK_WARN_PERCENT;
}

// Without a judgement the plug-in's own numbers are used. With one, only the judgement counts: its
// percentage, "unreadable" when the size is known but no percentage is, or nothing when neither
// is, followed by the verdict unless that is kOk.
std::string StackUseCell(const TaskView& task, const StackJudgement* stack) {
    if (stack == nullptr) {
        const auto percent = StackPercent(task);
        return percent ? fmt::format("{}%{}", *percent, StackAlarm(task) ? " !" : "") : "";
    }
    std::string cell;
    if (stack->percent) {
        // Relies on a judgement with a percentage also holding the used and size values it was
        // worked out from.
        const bool alarm =
            uint64_t{*stack->used} * 100 > uint64_t{*stack->size} * STACK_WARN_PERCENT;
        cell = fmt::format("{}%{}", *stack->percent, alarm ? " !" : "");
    } else if (stack->size) {
        cell = "unreadable";
    }
    if (stack->verdict && *stack->verdict != StackVerdict::kOk) {
        cell += (cell.empty() ? "" : " ") + std::string(VerdictName(*stack->verdict));
    }
    return cell;
}

std::string TasksTable(const Snapshot& snapshot, std::span<const StackJudgement> stacks) {
    std::vector<std::vector<std::string>> rows;
    // The empty first title stands above the running marker.
    std::vector<std::string> header{""};
    header.insert(header.end(), snapshot.columns.begin(), snapshot.columns.end());
    header.push_back("Stack Use");
    rows.push_back(std::move(header));
    std::string verdicts;
    for (size_t i = 0; i < snapshot.rows.size(); ++i) {
        // Rows and tasks are separate lists; a row past the end of tasks is still shown, without
        // marker or stack use.
        const TaskView* task = i < snapshot.tasks.size() ? &snapshot.tasks[i] : nullptr;
        const StackJudgement* stack = task != nullptr && i < stacks.size() ? &stacks[i] : nullptr;
        std::vector<std::string> row{task != nullptr && task->current ? "*" : ""};
        row.insert(row.end(), snapshot.rows[i].cells.begin(), snapshot.rows[i].cells.end());
        // Pads or cuts the row to the marker plus one cell per column, so that the stack use added
        // below lands under its own title.
        row.resize(snapshot.columns.size() + 1);
        if (task != nullptr && !task->readable) {
            BlankUnreadable(snapshot.columns, row);
        }
        row.push_back(task != nullptr ? StackUseCell(*task, stack) : "");
        rows.push_back(std::move(row));
        if (stack != nullptr && stack->verdict && *stack->verdict != StackVerdict::kOk) {
            // The evidence quotes task names: made safe as the title is.
            verdicts += "stack of " + TaskTitle(*task) +
                        TerminalSafe(fmt::format(": {}: {}", VerdictName(*stack->verdict),
                                                 stack->evidence)) +
                        '\n';
        }
    }
    if (snapshot.tasks.empty()) {
        return FormatTable(rows) + "(no tasks yet: the kernel has not created any)\n";
    }
    // The 90 in this legend is plain text and has to be changed together with STACK_WARN_PERCENT.
    return FormatTable(rows) + "(* running task, ! stack use above 90%)\n" + verdicts;
}

// Gives the names in upper case, as they are then asked of the driver; Shown lowers them for
// display. A port with an FPU adds 33 names, S0 to S31 and FPSCR.
std::vector<std::string> RegisterNames(const CpuPort& port) {
    std::vector<std::string> names;
    for (const std::string& name : CoreRegisterNames(port.mProfile)) {
        names.push_back(ToUpper(name));
    }
    if (port.fpu) {
        for (int i = 0; i <= 31; ++i) {
            names.push_back(fmt::format("S{}", i));
        }
        names.push_back("FPSCR");
    }
    return names;
}

// With nothing wanted, the running task is left out unless withRunning is set. A task asked for by
// name or id is selected even when it is running.
Result<std::vector<const TaskView*>> SelectTasks(const Snapshot& snapshot,
                                                 const std::vector<std::string>& wanted,
                                                 bool withRunning) {
    std::vector<const TaskView*> selected;
    if (wanted.empty()) {
        for (const TaskView& task : snapshot.tasks) {
            if (!task.current || withRunning) {
                selected.push_back(&task);
            }
        }
        return selected;
    }
    // Marking by index returns a task once even if it is asked for twice, and keeps the snapshot's
    // order rather than that of the request.
    std::vector<bool> chosen(snapshot.tasks.size());
    for (const std::string& text : wanted) {
        bool found = false;
        const auto id = ParseNumber(text);
        for (size_t i = 0; i < snapshot.tasks.size(); ++i) {
            const TaskView& task = snapshot.tasks[i];
            // There is no stop at the first match: tasks sharing a name are all chosen, and a text
            // that reads as a number can match one task's name and another's id.
            if ((task.name && *task.name == text) || (id && task.id == *id)) {
                chosen[i] = found = true;
            }
        }
        // One unknown task fails the whole request, and the message lists what could have been
        // asked for, with the id in place of a missing name.
        if (!found) {
            std::string names;
            for (const TaskView& task : snapshot.tasks) {
                names += (names.empty() ? "" : ", ") +
                         task.name.value_or(fmt::format("0x{:X}", task.id));
            }
            return MakeError(Errc::kInput, "no task '" + text + "' (tasks: " +
                                               (names.empty() ? "none" : names) + ")");
        }
    }
    for (size_t i = 0; i < snapshot.tasks.size(); ++i) {
        if (chosen[i]) {
            selected.push_back(&snapshot.tasks[i]);
        }
    }
    return selected;
}

std::vector<SavedRegister> Shown(std::vector<SavedRegister> registers) {
    bool anyFloat = false;
    for (SavedRegister& reg : registers) {
        reg.name = ToLower(reg.name);
        anyFloat = anyFloat || (IsFloat(reg.name) && reg.value);
    }
    // A single float register with a value keeps the whole float set, including those without one;
    // only when none has a value are they all dropped.
    if (!anyFloat) {
        std::erase_if(registers, [](const SavedRegister& reg) { return IsFloat(reg.name); });
    }
    return registers;
}

Result<TaskRegisters> SavedTaskRegisters(PluginDriver& driver, const TaskView& task,
                                         std::span<const std::string> names,
                                         const DiagnosticSink& warn) {
    auto unavailable = [&] {
        std::vector<SavedRegister> none;
        for (const std::string& name : names) {
            none.push_back({name, std::nullopt});
        }
        return none;
    };
    if (task.current) {
        // A running task's registers are the CPU's; its stack holds no
        // frame of them.
        return TaskRegisters{&task, Shown(unavailable())};
    }
    auto registers = driver.Registers(task.id, names);
    // Only kNotFound is tolerated, and leads to a warning and registers without values. Any other
    // error is handed to the caller.
    if (!registers && registers.error().code != Errc::kNotFound) {
        return registers.error();
    }
    if (!registers) {
        if (warn) {
            warn(registers.error().message);
        }
        registers = unavailable();
    }
    return TaskRegisters{&task, Shown(std::move(*registers))};
}

std::string RegsText(const std::vector<TaskRegisters>& all) {
    std::string out;
    for (const TaskRegisters& entry : all) {
        out += (out.empty() ? "" : "\n") + TaskTitle(*entry.task) + '\n';
        // A running task gets its registers printed only when the entry is marked as filled from
        // the CPU; otherwise they would all read as unavailable.
        if (entry.task->current && !entry.fromCpu) {
            out += "  registers: in the CPU, not saved on the task's stack\n";
            continue;
        }
        for (const SavedRegister& reg : entry.registers) {
            out += fmt::format("  {:<6}{}\n", reg.name,
                               reg.value ? fmt::format("0x{:08X}", *reg.value) : "unavailable");
        }
    }
    if (all.empty()) {
        out = "no suspended tasks\n";
    }
    return out;
}

}  // namespace velto
