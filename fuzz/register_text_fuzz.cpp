// SPDX-License-Identifier: Apache-2.0
// Fuzzes the register text of --regs (what gdb's `info registers`, OpenOCD's
// `reg` or a fault handler prints) on arbitrary bytes.
//
// Checks: at most 21 warnings, each short whatever the line (a quote is cut
// at 80 characters), each naming its line but a last one that counts the
// rest; every register read has a name the dump serves; the line ends used
// (LF, CR LF, lone CR) and a byte-order mark in front change nothing; the
// text given twice reads as once (the first line that gives a register
// counts, a repeat with the same value is no conflict).
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/require.h"
#include "host/dump/cpu_registers.h"

namespace {

using velto::dump::ParseRegisterText;
using velto::dump::RegisterText;

const std::set<std::string, std::less<>>& Names() {
    static const auto names = [] {
        std::set<std::string, std::less<>> out = {"sp",      "lr",      "pc",        "xpsr",
                                                  "cpsr",    "fpscr",   "msp",       "psp",
                                                  "primask", "basepri", "faultmask", "control"};
        for (int i = 0; i < 13; ++i) {
            out.insert("r" + std::to_string(i));
        }
        for (int i = 0; i < 32; ++i) {
            out.insert("s" + std::to_string(i));
        }
        return out;
    }();
    return names;
}

void CheckShape(const RegisterText& text) {
    Require(text.warnings.size() <= 21);
    for (size_t i = 0; i < text.warnings.size(); ++i) {
        const std::string& warning = text.warnings[i];
        Require(warning.size() <= 260);
        const bool counted = i == 20 && warning.starts_with("and ");
        Require(warning.starts_with("line ") || counted);
    }
    for (const auto& [name, value] : text.registers.values()) {
        Require(Names().count(name) == 1);
        (void)value;
    }
    // One program status register, under the name it was first given.
    Require(!(text.registers.Find("xpsr") && text.registers.Find("cpsr")));
}

// Every line end as LF.
std::string WithLineFeeds(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    const RegisterText read = ParseRegisterText(text);
    CheckShape(read);

    const RegisterText lf = ParseRegisterText(WithLineFeeds(text));
    Require(lf.registers.values() == read.registers.values());
    Require(lf.warnings == read.warnings);
    if (!text.starts_with("\xEF\xBB\xBF")) {
        const RegisterText marked = ParseRegisterText("\xEF\xBB\xBF" + std::string(text));
        Require(marked.registers.values() == read.registers.values());
        Require(marked.warnings == read.warnings);
    }
    const RegisterText twice = ParseRegisterText(std::string(text) + "\n" + std::string(text));
    CheckShape(twice);
    Require(twice.registers.values() == read.registers.values());
    return 0;
}
