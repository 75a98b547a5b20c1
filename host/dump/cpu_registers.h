// SPDX-License-Identifier: Apache-2.0
// The CPU's registers at the moment of a dump, for the running task, which
// saved no frame of them: read from text (what gdb's `info registers`
// prints, or one `NAME VALUE` per line as a fault handler or a probe prints
// them) or from the register notes of an ELF core file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/elf_file.h"
#include "host/result.h"

namespace velto::dump {

// Register values by gdb's lower-case names: r0-r12, sp, lr, pc, xpsr or
// cpsr, fpscr, s0-s31 and the M-profile's system registers (msp, psp,
// primask, basepri, faultmask, control). A double register is kept as its
// two single halves (d3 is s6 and s7).
class CpuRegisters {
  public:
    void Set(const std::string& name, uint32_t value) { values_[name] = value; }
    std::optional<uint32_t> Find(std::string_view name) const;
    // The program status register, whichever name the source gave it.
    std::optional<uint32_t> Psr() const;
    bool empty() const { return values_.empty(); }
    const std::map<std::string, uint32_t, std::less<>>& values() const { return values_; }

  private:
    std::map<std::string, uint32_t, std::less<>> values_;
};

struct RegisterText {
    CpuRegisters registers;
    // One per line that was left out, "line N: ...", for the first 20 such
    // lines; then one "and N more lines like these".
    std::vector<std::string> warnings;
};

// Reads register text line by line (lines end in LF, CR LF or a lone CR; a
// UTF-8 byte-order mark in front is skipped). Accepted per line: a register
// name (case-insensitive; r13-r15 and ip are taken for sp, lr, pc and r12),
// an optional ':' or '=', and its value (OpenOCD's `reg` lines, "(0) r0
// (/32): 0x20000d18", are read too, and the "===== ..." line that heads its
// list is skipped) in 0x hexadecimal or decimal; for floating-point
// registers gdb's "(raw 0x...)" or "u64 = 0x..." is taken in place of the
// printed number. Empty lines, lines starting with '#' and values gdb
// printed as <unavailable> are skipped without a warning; any other line
// that cannot be read, or that names an unknown register, gives a warning
// quoting at most 80 characters of it. A register given again with another
// value (pc twice, r13 and sp, xpsr and cpsr, d0 and s1) gives "line N: pc
// given again (line M)" and the first line counts; given again with the
// same value it is no conflict. After 20 warnings one more says how many
// further lines were left out.
RegisterText ParseRegisterText(std::string_view text);
// A register file is refused unread when it is over 64 KiB.
Result<RegisterText> ReadRegisterFile(const std::filesystem::path& path);

// The registers of the first thread of a core file's notes: its NT_PRSTATUS
// (owner "CORE") and the NT_ARM_VFP (owner "LINUX") among the notes that
// follow it, up to the next thread's NT_PRSTATUS; none when the core has no
// register notes. Notes of other owners are not read as registers.
Result<std::optional<CpuRegisters>> CoreRegisters(const ElfFile& core);

}  // namespace velto::dump
