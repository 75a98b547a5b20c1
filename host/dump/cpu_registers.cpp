// SPDX-License-Identifier: Apache-2.0
#include "host/dump/cpu_registers.h"

#include <fmt/format.h>
#include <gelf.h>

#include <array>
#include <cstring>

#include "host/core_registers.h"
#include "host/elf_notes.h"
#include "host/text.h"
#include "plugin/le_word.h"

namespace velto::dump {
namespace {

// NT_PRSTATUS of 32-bit Arm: struct elf_prstatus has pr_reg (r0-r12, sp,
// lr, pc, cpsr, orig_r0) at offset 72.
constexpr size_t kPrRegOffset = 72;
constexpr size_t kPrRegWords = 18;
// NT_ARM_VFP: d0-d31, then fpscr.
constexpr uint32_t kNoteArmVfp = 0x400;
constexpr size_t kVfpBytes = 32 * 8 + 4;

// A register file is what gdb or a probe prints: a few kilobytes.
constexpr uint64_t kMaxRegisterFileBytes = 64 * 1024;
// How much of a line a warning quotes, and how many lines are warned about.
constexpr size_t kQuoteChars = 80;
constexpr size_t kMaxWarnings = 20;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

constexpr std::array<std::string_view, 9> kSystemNames = {
    "xpsr", "cpsr", "fpscr", "msp", "psp", "primask", "basepri", "faultmask", "control"};

std::optional<uint32_t> Numbered(std::string_view name, char prefix, uint32_t count) {
    if (name.size() < 2 || name[0] != prefix || (name.size() > 2 && name[1] == '0')) {
        return std::nullopt;
    }
    auto n = ParseInteger<uint32_t>(name.substr(1));
    if (!n || *n >= count) {
        return std::nullopt;
    }
    return n;
}

// The canonical name of a single 32-bit register; none for d registers
// and unknown names.
std::optional<std::string> CanonicalName(std::string_view lower) {
    if (lower.starts_with("r1") && !OtherCoreName(lower).empty()) {
        return std::string(OtherCoreName(lower));  // r13-r15
    }
    if (lower == "ip") {
        return "r12";
    }
    if (IsCoreRegisterName(lower) || Numbered(lower, 's', 32)) {
        return std::string(lower);
    }
    for (std::string_view name : kSystemNames) {
        if (lower == name) {
            return std::string(lower);
        }
    }
    return std::nullopt;
}

// Part of a line, quoted for a warning: at most kQuoteChars characters of it.
std::string Quote(std::string_view text) {
    if (text.size() <= kQuoteChars) {
        return fmt::format("'{}'", text);
    }
    return fmt::format("'{}...' ({} characters)", text.substr(0, kQuoteChars), text.size());
}

// A value gdb or a person wrote: 0x hexadecimal or decimal, up to 64 bits.
std::optional<uint64_t> ParseValue(std::string_view text) {
    if (text.starts_with("-")) {
        auto v = ParseInteger<int64_t>(text);
        if (!v || *v < INT32_MIN) {
            return std::nullopt;
        }
        return static_cast<uint32_t>(static_cast<int32_t>(*v));
    }
    return ParseNumber<uint64_t>(text);
}

// The hexadecimal number after `key` in text ("raw 0x...", "u64 = 0x...").
std::optional<uint64_t> ValueAfter(std::string_view text, std::string_view key) {
    const size_t at = text.find(key);
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view rest = text.substr(at + key.size());
    const size_t end = rest.find_first_not_of("0123456789abcdefABCDEFx");
    return ParseValue(rest.substr(0, end));
}

std::string_view Trim(std::string_view s) {
    const size_t begin = s.find_first_not_of(" \t\r");
    if (begin == std::string_view::npos) {
        return {};
    }
    const size_t end = s.find_last_not_of(" \t\r");
    return s.substr(begin, end - begin + 1);
}

// OpenOCD's `reg` prints "(0) r0 (/32): 0x20000d18": drops the number in
// front and the width after the name.
std::string_view WithoutOpenOcdDecoration(std::string_view line) {
    if (line.starts_with("(")) {
        const size_t close = line.find(')');
        if (close != std::string_view::npos && close > 1 &&
            line.substr(1, close - 1).find_first_not_of("0123456789") == std::string_view::npos) {
            line = Trim(line.substr(close + 1));
        }
    }
    return line;
}

// The 32-bit values one line gives: one register, or the two halves of a d
// register.
struct LineValues {
    std::string name;  // as the line gives it, lower case
    std::vector<std::pair<std::string, uint32_t>> values;
};

// Reads one non-empty line; an error text when it cannot, none for a line
// that gives nothing (<unavailable>).
Result<std::optional<LineValues>> ParseLine(std::string_view line) {
    const auto problem = [](std::string text) { return MakeError(Errc::kInput, std::move(text)); };
    line = WithoutOpenOcdDecoration(line);
    const size_t nameEnd = line.find_first_of(" \t:=");
    if (nameEnd == std::string_view::npos) {
        return problem(fmt::format("no value in {}", Quote(line)));
    }
    const std::string_view written = line.substr(0, nameEnd);
    std::string_view rest = Trim(line.substr(nameEnd));
    if (rest.starts_with("(/")) {  // OpenOCD's width, "(/32):"
        const size_t close = rest.find(')');
        rest = close == std::string_view::npos ? rest : Trim(rest.substr(close + 1));
    }
    if (!rest.empty() && (rest[0] == ':' || rest[0] == '=')) {
        rest = Trim(rest.substr(1));
    }
    if (rest.starts_with("<unavailable>")) {
        return std::optional<LineValues>{};
    }
    // Register names are short (faultmask is the longest): a longer word is
    // unknown, and not copied to find that out.
    const std::string name = written.size() <= 16 ? ToLower(written) : std::string();
    const auto single = CanonicalName(name);
    const auto dreg = Numbered(name, 'd', 16);
    if (!single && !dreg) {
        return problem(fmt::format("unknown register {}", Quote(written)));
    }
    // Floating-point registers print their number first and their bits
    // after "raw"; a d register of type union prints "u64 = 0x...".
    std::optional<uint64_t> value = ValueAfter(rest, "(raw ");
    if (!value) {
        value = ValueAfter(rest, "u64 = ");
    }
    if (!value) {
        value = ParseValue(rest.substr(0, rest.find_first_of(" \t")));
    }
    const uint64_t limit = dreg ? UINT64_MAX : UINT32_MAX;
    if (!value || *value > limit) {
        return problem(fmt::format("cannot read the value of {} in {}", name, Quote(line)));
    }
    LineValues out{name, {}};
    if (dreg) {
        out.values.emplace_back(fmt::format("s{}", *dreg * 2), static_cast<uint32_t>(*value));
        out.values.emplace_back(fmt::format("s{}", *dreg * 2 + 1),
                                static_cast<uint32_t>(*value >> 32));
    } else {
        out.values.emplace_back(*single, static_cast<uint32_t>(*value));
    }
    return std::optional<LineValues>(std::move(out));
}

// xpsr and cpsr are one register, the program status register.
std::string_view SlotOf(std::string_view name) {
    return name == "cpsr" ? std::string_view("xpsr") : name;
}

// The line text up to the next line end (LF, CR LF or a lone CR), and the
// rest after it.
std::string_view NextLine(std::string_view& text) {
    const size_t end = text.find_first_of("\r\n");
    const std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
        text = {};
    } else {
        const bool crlf = text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n';
        text = text.substr(end + (crlf ? 2 : 1));
    }
    return line;
}

}  // namespace

std::optional<uint32_t> CpuRegisters::Find(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<uint32_t> CpuRegisters::Psr() const {
    if (auto v = Find("xpsr")) {
        return v;
    }
    return Find("cpsr");
}

RegisterText ParseRegisterText(std::string_view text) {
    RegisterText out;
    size_t unshown = 0;
    const auto warn = [&](size_t number, const std::string& problem) {
        if (out.warnings.size() < kMaxWarnings) {
            out.warnings.push_back(fmt::format("line {}: {}", number, problem));
        } else {
            ++unshown;
        }
    };
    // Where each register was given first: its line, the name the line gave
    // it as, and its value; by SlotOf its name.
    struct Given {
        size_t line = 0;
        std::string name;
        uint32_t value = 0;
    };
    std::map<std::string, Given, std::less<>> given;
    if (text.starts_with(kByteOrderMark)) {
        text.remove_prefix(kByteOrderMark.size());
    }
    size_t number = 0;
    while (!text.empty()) {
        const std::string_view line = Trim(NextLine(text));
        ++number;
        // OpenOCD's `reg` heads its list with "===== arm v7m registers".
        if (line.empty() || line[0] == '#' || line.starts_with("===")) {
            continue;
        }
        auto parsed = ParseLine(line);
        if (!parsed) {
            warn(number, parsed.error().message);
            continue;
        }
        if (!*parsed) {
            continue;
        }
        // A register given again with the same value is no conflict (gdb's
        // `info all-registers` prints the s and the d registers); with
        // another value the line that gave it first counts.
        const LineValues& values = **parsed;
        const Given* earlier = nullptr;
        for (const auto& [name, value] : values.values) {
            const auto it = given.find(SlotOf(name));
            if (it != given.end() && it->second.value != value) {
                earlier = &it->second;
                break;
            }
        }
        if (earlier != nullptr) {
            warn(number, earlier->name == values.name
                             ? fmt::format("{} given again (line {})", values.name, earlier->line)
                             : fmt::format("{} given again (line {} as {})", values.name,
                                           earlier->line, earlier->name));
            continue;
        }
        for (const auto& [name, value] : values.values) {
            if (given.emplace(SlotOf(name), Given{number, values.name, value}).second) {
                out.registers.Set(name, value);
            }
        }
    }
    if (unshown > 0) {
        out.warnings.push_back(fmt::format("and {} more lines like these", unshown));
    }
    return out;
}

Result<RegisterText> ReadRegisterFile(const std::filesystem::path& path) {
    auto bytes = ReadFile(path, kMaxRegisterFileBytes, "a register file");
    if (!bytes) {
        return bytes.error();
    }
    return ParseRegisterText(std::string_view(bytes->data(), bytes->size()));
}

Result<std::optional<CpuRegisters>> CoreRegisters(const ElfFile& core) {
    CpuRegisters registers;
    // A core file holds one NT_PRSTATUS per thread, each followed by that
    // thread's other notes (NT_ARM_VFP among them) up to the next one. The
    // first thread is the one that ran.
    enum class Thread { kBefore, kChosen, kLater } thread = Thread::kBefore;
    bool vfp = false;
    auto walked = ForEachNote(
        core, [&](std::string_view owner, uint32_t type, std::span<const uint8_t> desc) -> Status {
            if (thread == Thread::kLater) {
                return {};
            }
            if (type == NT_PRSTATUS && owner == std::string_view("CORE\0", 5) &&
                desc.size() >= kPrRegOffset + kPrRegWords * 4) {
                if (thread == Thread::kChosen) {
                    thread = Thread::kLater;
                    return {};
                }
                thread = Thread::kChosen;
                for (size_t r = 0; r < kCoreRegisterNames.size(); ++r) {
                    registers.Set(std::string(kCoreRegisterNames[r]),
                                  LE_Word(desc.data() + kPrRegOffset + r * 4));
                }
                registers.Set(std::string(PsrName(false)),
                              LE_Word(desc.data() + kPrRegOffset + 16 * 4));
            } else if (type == kNoteArmVfp && owner == std::string_view("LINUX\0", 6) &&
                       thread == Thread::kChosen && !vfp && desc.size() >= kVfpBytes) {
                vfp = true;
                for (size_t s = 0; s < 32; ++s) {
                    registers.Set(fmt::format("s{}", s), LE_Word(desc.data() + s * 4));
                }
                registers.Set("fpscr", LE_Word(desc.data() + 32 * 8));
            }
            return {};
        });
    if (!walked) {
        return walked.error();
    }
    if (thread == Thread::kBefore) {
        return std::optional<CpuRegisters>{};
    }
    return std::optional<CpuRegisters>(std::move(registers));
}

}  // namespace velto::dump
