// SPDX-License-Identifier: Apache-2.0
#include "host/proxy/thread_view.h"

#include "host/text_escape.h"

#include <algorithm>
#include <cctype>

#include "host/gdb/codec.h"
#include "host/text.h"
#include "host/text_escape.h"

namespace velto::proxy {
namespace {

// "r7", "S12": appended rather than "r" + std::to_string(n), which GCC 12
// at -O3 flags with a false -Wrestrict.
std::string Numbered(std::string_view prefix, uint32_t n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

// At most three decimal digits.
std::optional<uint32_t> Decimal(std::string_view s) {
    if (s.size() > 3 || s.starts_with('+') || s.starts_with('-'))
        return std::nullopt;
    return ParseInteger<uint32_t>(s);
}

}  // namespace

ThreadView ThreadView::From(const TaskList& list) {
    ThreadView view;
    view.threads = list.tasks;
    // A task's texts come from target memory and reach gdb's and lldb's
    // terminals in every packet that names threads (qXfer:threads,
    // qThreadExtraInfo, qThreadStopInfo, jThreadsInfo): they are made safe
    // here, once, so that every packet shows the same text.
    for (TaskThread& t : view.threads) {
        for (std::string* text : {&t.name, &t.status, &t.priority, &t.stack})
            *text = TerminalSafe(*text);
    }
    view.current = list.current;
    bool listed = list.current != 0 && view.Find(list.current) != nullptr;
    if (!listed) {
        // The CPU runs no listed task: give it a thread of its own. A stop
        // reply names the running task by the kernel's pointer alone, and
        // gdb drops a stopped thread that its next list lacks (and then
        // never reports the stop), so a task record the CPU runs that the
        // list does not hold (one being created, or one that ended) keeps
        // its id. Otherwise an id that no task has (task ids are structure
        // addresses).
        const bool unlisted = CanNameThread(list.current);
        uint32_t id = unlisted ? list.current : 1;
        while (!unlisted && view.Find(id) != nullptr)
            ++id;
        TaskThread cpu;
        cpu.id = id;
        cpu.name = list.tasks.empty() ? "CPU" : unlisted ? "Unlisted" : "Idle";
        cpu.status = unlisted             ? "running, not in the kernel's task list"
                     : list.tasks.empty() ? "no kernel tasks"
                                          : "no task running";
        view.threads.push_back(std::move(cpu));
        view.current = id;
        view.pseudoCurrent = true;
    }
    return view;
}

const TaskThread* ThreadView::Find(uint32_t id) const {
    for (const auto& t : threads) {
        if (t.id == id)
            return &t;
    }
    return nullptr;
}

std::string ThreadView::ThreadInfoReply() const {
    std::string out = "m";
    for (std::size_t i = 0; i < threads.size(); ++i) {
        if (i != 0)
            out += ',';
        out += gdb::HexU32(threads[i].id);
    }
    return out;
}

std::string ThreadView::ExtraInfo(const TaskThread& t) const {
    std::string out = t.status;
    auto add = [&](std::string_view label, const std::string& text) {
        if (text.empty())
            return;
        if (!out.empty())
            out += ", ";
        out += label;
        out += text;
    };
    add("priority ", t.priority);
    add("stack ", t.stack);
    return out;
}

std::string ThreadView::ThreadsXml() const {
    std::string out = "<?xml version=\"1.0\"?>\n<threads>\n";
    for (const auto& t : threads) {
        out += "<thread id=\"" + gdb::HexU32(t.id) + "\" core=\"0\" name=\"" + XmlEscape(t.name) +
               "\">" + XmlEscape(ExtraInfo(t)) + "</thread>\n";
    }
    out += "</threads>\n";
    return out;
}

std::vector<std::string> KernelWords(std::string_view name, uint32_t bitsize) {
    std::string upper = ToUpper(name);
    if (bitsize == 32)
        return {upper};
    if (bitsize == 64 && upper.size() >= 2 && upper[0] == 'D') {
        // A double register is the pair of single registers it overlays.
        if (auto n = Decimal(std::string_view(upper).substr(1)); n && *n < 16) {
            return {Numbered("S", 2 * *n), Numbered("S", 2 * *n + 1)};
        }
    }
    return {};
}

gdb::TargetDescription WithSingles(const gdb::TargetDescription& description) {
    gdb::TargetDescription out = description;
    const gdb::RegisterInfo* d0 = description.Find("d0");
    if (d0 == nullptr || description.Find("s0") != nullptr || description.registers.empty())
        return out;
    for (uint32_t n = 0; n < 16; ++n) {
        const gdb::RegisterInfo* d = description.Find(Numbered("d", n));
        if (d == nullptr || d->bitsize != 64)
            return out;
    }
    uint32_t regnum = description.registers.back().regnum;
    for (uint32_t n = 0; n < 32; ++n)
        out.registers.push_back(
            {Numbered("s", n), 32, ++regnum, "float", "float", d0->feature});
    return out;
}

std::vector<RegisterSlot> PlanRegisters(const gdb::TargetDescription& description,
                                        std::optional<std::size_t> gBytes) {
    std::vector<RegisterSlot> plan;
    std::size_t offset = 0;
    bool inG = true;
    for (const auto& reg : description.registers) {
        RegisterSlot slot;
        slot.regnum = reg.regnum;
        slot.bytes = (reg.bitsize + 7) / 8;
        if (gBytes && offset + slot.bytes > *gBytes)
            inG = false;  // 'g' ends here; the rest is read with 'p' only
        slot.inG = inG;
        offset += slot.bytes;
        slot.words = KernelWords(reg.name, reg.bitsize);
        plan.push_back(std::move(slot));
    }
    return plan;
}

std::string RegisterHex(const RegisterSlot& slot,
                        std::span<const std::optional<uint32_t>> answers) {
    bool available =
        !slot.words.empty() && answers.size() == slot.words.size() &&
        slot.bytes == 4 * slot.words.size() &&
        std::all_of(answers.begin(), answers.end(), [](auto& a) { return a.has_value(); });
    if (!available)
        return std::string(2 * slot.bytes, 'x');
    return gdb::WordsHex(answers);
}

std::optional<ThreadId> ParseThreadId(std::string_view text) {
    if (!text.empty() && text[0] == 'p') {
        auto dot = text.find('.');
        if (dot == std::string_view::npos)
            return std::nullopt;
        text = text.substr(dot + 1);
    }
    if (text == "-1")
        return ThreadId{ThreadId::Kind::kAll, 0};
    auto v = gdb::ParseHexU64(text);
    if (!v || *v > 0xFFFFFFFFu)
        return std::nullopt;
    if (*v == 0)
        return ThreadId{ThreadId::Kind::kAny, 0};
    return ThreadId{ThreadId::Kind::kId, static_cast<uint32_t>(*v)};
}

std::string XmlEscape(std::string_view text) {
    std::string ascii(text);
    for (char& c : ascii) {
        if (c < 0x20 || c >= 0x7F)
            c = '?';
    }
    return MarkupEscape(ascii);
}

}  // namespace velto::proxy
