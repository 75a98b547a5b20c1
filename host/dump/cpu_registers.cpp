#include "host/dump/cpu_registers.h"

#include <fmt/format.h>
#include <gelf.h>

#include <array>
#include <cstring>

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
    if (lower == "r13") {
        return "sp";
    }
    if (lower == "r14") {
        return "lr";
    }
    if (lower == "r15") {
        return "pc";
    }
    if (lower == "ip") {
        return "r12";
    }
    if (lower == "sp" || lower == "lr" || lower == "pc" || Numbered(lower, 'r', 13) ||
        Numbered(lower, 's', 32)) {
        return std::string(lower);
    }
    for (std::string_view name : kSystemNames) {
        if (lower == name) {
            return std::string(lower);
        }
    }
    return std::nullopt;
}

// A value gdb or a person wrote: 0x hexadecimal or decimal, up to 64 bits.
std::optional<uint64_t> ParseValue(std::string_view text) {
    if (text.starts_with("0x") || text.starts_with("0X")) {
        return ParseInteger<uint64_t>(text.substr(2), 16);
    }
    if (text.starts_with("-")) {
        auto v = ParseInteger<int64_t>(text);
        if (!v || *v < INT32_MIN) {
            return std::nullopt;
        }
        return static_cast<uint32_t>(static_cast<int32_t>(*v));
    }
    return ParseInteger<uint64_t>(text);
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

// Reads one non-empty line into registers; an error text when it cannot.
std::optional<std::string> ParseLine(std::string_view line, CpuRegisters& registers) {
    line = WithoutOpenOcdDecoration(line);
    const size_t nameEnd = line.find_first_of(" \t:=");
    if (nameEnd == std::string_view::npos) {
        return fmt::format("no value in '{}'", line);
    }
    const std::string name = ToLower(line.substr(0, nameEnd));
    std::string_view rest = Trim(line.substr(nameEnd));
    if (rest.starts_with("(/")) {  // OpenOCD's width, "(/32):"
        const size_t close = rest.find(')');
        rest = close == std::string_view::npos ? rest : Trim(rest.substr(close + 1));
    }
    if (!rest.empty() && (rest[0] == ':' || rest[0] == '=')) {
        rest = Trim(rest.substr(1));
    }
    if (rest.starts_with("<unavailable>")) {
        return std::nullopt;
    }
    const auto single = CanonicalName(name);
    const auto dreg = Numbered(name, 'd', 16);
    if (!single && !dreg) {
        return fmt::format("unknown register '{}'", line.substr(0, nameEnd));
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
        return fmt::format("cannot read the value of {} in '{}'", name, line);
    }
    if (dreg) {
        registers.Set(fmt::format("s{}", *dreg * 2), static_cast<uint32_t>(*value));
        registers.Set(fmt::format("s{}", *dreg * 2 + 1), static_cast<uint32_t>(*value >> 32));
    } else {
        registers.Set(*single, static_cast<uint32_t>(*value));
    }
    return std::nullopt;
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
    size_t number = 0;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        const std::string_view line = Trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++number;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        if (auto problem = ParseLine(line, out.registers)) {
            out.warnings.push_back(fmt::format("line {}: {}", number, *problem));
        }
    }
    return out;
}

Result<RegisterText> ReadRegisterFile(const std::filesystem::path& path) {
    auto bytes = ReadFile(path);
    if (!bytes) {
        return bytes.error();
    }
    return ParseRegisterText(std::string_view(bytes->data(), bytes->size()));
}

Result<std::optional<CpuRegisters>> CoreRegisters(const ElfFile& core) {
    CpuRegisters registers;
    bool status = false;
    bool vfp = false;
    auto walked = ForEachNote(
        core, [&](std::string_view, uint32_t type, std::span<const uint8_t> desc) -> Status {
            // The first thread's notes only: the one that ran.
            if (type == NT_PRSTATUS && !status && desc.size() >= kPrRegOffset + kPrRegWords * 4) {
                status = true;
                for (size_t r = 0; r < 16; ++r) {
                    static constexpr std::array<std::string_view, 3> kTop = {"sp", "lr", "pc"};
                    const std::string name =
                        r < 13 ? fmt::format("r{}", r) : std::string(kTop[r - 13]);
                    registers.Set(name, LE_Word(desc.data() + kPrRegOffset + r * 4));
                }
                registers.Set("cpsr", LE_Word(desc.data() + kPrRegOffset + 16 * 4));
            } else if (type == kNoteArmVfp && !vfp && desc.size() >= kVfpBytes) {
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
    if (!status) {
        return std::optional<CpuRegisters>{};
    }
    return std::optional<CpuRegisters>(std::move(registers));
}

}  // namespace velto::dump
