// SPDX-License-Identifier: Apache-2.0
// The one door to what a command, a server or a worker inspects: the
// program, and the target it ran on, whichever form it comes in (RAM
// images, an ELF core, a register file, a GDB server). An InputSpec names
// the files and the endpoint; Open opens them all, once, and hands back an
// Input that holds the target, the CPU's registers by one rule, the
// capture's fault note, the build identity and the kernel's port. What is
// worth a warning is said through the sink, never printed.
#ifndef VELTO_HOST_INPUT_INPUT_H
#define VELTO_HOST_INPUT_INPUT_H

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "host/cpu_port.h"
#include "host/diagnostics.h"
#include "host/dump/cpu_registers.h"
#include "host/elf_file.h"
#include "host/fault/fault_context.h"
#include "host/identity/build_identity.h"
#include "host/input/program_cache.h"
#include "host/kernel_model.h"
#include "host/memory.h"
#include "host/plugin_loader.h"
#include "host/program_layout.h"
#include "host/result.h"
#include "host/target.h"

namespace velto::live {
class LiveTarget;
}

namespace velto::input {

// Names the program of a dump from what its core says (its build ID and
// its fault note), for a spec that gives no program: triage's folder of
// programs.
using ProgramFinder = std::function<Result<std::filesystem::path>(
    const std::optional<std::string>& dumpId, const std::optional<fault::FaultContext>& note)>;

struct InputSpec {
    std::filesystem::path program;    // the ELF program with debug information
    std::vector<std::string> images;  // RAM images, "ADDR=FILE" each (ParseImage)
    std::filesystem::path core;       // an ELF core of the target
    std::filesystem::path registers;  // the CPU's registers as text, for a dump
    std::string gdb;                  // HOST:PORT of a GDB server, in place of images and core
    // The plug-in library; none: the default places. loadedPlugin, when
    // set, is used in its place (one plug-in for many inputs).
    std::optional<std::filesystem::path> plugin;
    std::shared_ptr<const Plugin> loadedPlugin;
    // Where the program's symbols are kept for the next input of the same
    // program (one cache for many inputs); none: read for this one.
    ProgramCache* programs = nullptr;
    // Without a program: the core is opened first (it must be an Arm core)
    // and finder names the program of its build.
    ProgramFinder finder;

    // What the input must hold to be opened at all. kernel: the program
    // defines the Velto kernel and the target's memory holds the head of
    // its task list (else an error; a dump without it is a warning
    // otherwise). debugInfo: the program carries DWARF.
    bool kernel = true;
    bool debugInfo = true;
    // A core whose build ID differs from the program's is refused (the
    // report would be confident and wrong) unless this is set; it is then
    // read with a warning.
    bool ignoreBuildId = false;
    // False: the program and the plug-in alone, no target (a server whose
    // sessions each reach the target themselves).
    bool target = true;

    bool Live() const { return !gdb.empty(); }
    bool Dump() const { return !images.empty() || !core.empty(); }
};

// "ADDR=FILE", ADDR decimal or 0x hexadecimal, at most 32 bits; the error
// does not name the option (its caller does).
Result<ImageFile> ParseImage(const std::string& text);

// Where the head of the kernel's task list lies, and under which name
// ("OS_Global.pTask", "OS_pTask"); none for a program without the kernel
// (KernelModel::TaskListAddress).
std::optional<std::pair<uint32_t, std::string>> TaskListHead(const KernelModel& kernel);
std::optional<std::pair<uint32_t, std::string>> TaskListHead(const SymbolSource& symbols);

// What a program without the kernel lacks, for messages: "neither
// OS_Global nor OS_pTask".
std::string KernelSymbolsLacked();

// The program alone: the ELF file, its symbols and its layout.
struct Program {
    std::filesystem::path path;
    ElfFile elf;
    std::unique_ptr<SymbolSource> symbols;
    ProgramLayout layout;
    KernelModel kernel;
};

// Opens spec.program with the checks spec asks for (the kernel's symbols,
// debug information); the memory, core, registers and endpoint of the spec
// are not looked at.
Result<Program> OpenProgram(const InputSpec& spec);

class Input {
  public:
    Input(Input&&) = default;
    Input& operator=(Input&&) = default;

    const std::filesystem::path& ProgramPath() const { return path_; }
    const ElfFile& ProgramElf() const { return elf_; }
    const ProgramLayout& Layout() const { return layout_; }
    // The kernel as the program lays it out (host/kernel_model.h).
    const KernelModel& Kernel() const { return kernel_; }
    // The kernel's port as the program's probe symbols tell it.
    CpuPort Port() const { return kernel_.Cpu(); }

    // The program's symbols and types.
    const SymbolSource& Symbols() const { return target_ ? target_->Symbols() : *symbols_; }
    // Symbols and memory: the target, live or from files (opened unless
    // the spec asks for the program alone).
    bool HasTarget() const { return target_ != nullptr; }
    Target& GetTarget() { return *target_; }
    MemorySource& Memory() { return target_->Memory(); }
    // The target behind a GDB server (halted); null for a dump.
    live::LiveTarget* Live() { return live_; }
    // The memory of a dump (images, core, the program's own contents);
    // null for a live target. Shared with whoever serves it.
    const std::shared_ptr<ImageMemory>& Images() const { return images_; }
    const std::optional<ElfFile>& Core() const { return core_; }

    // The CPU's registers by one rule: a live CPU's (read now, by the names
    // given, lower-case), else the register file's, else the core's
    // register notes; none for RAM images alone, or a file that holds
    // none. For a dump every register it holds is returned, whatever the
    // names.
    Result<std::optional<dump::CpuRegisters>> Cpu(std::span<const std::string> names);
    // A dump's registers as read at the opening; none for a live target.
    const std::optional<dump::CpuRegisters>& DumpRegisters() const { return dumpCpu_; }
    std::optional<dump::CpuRegisters>& DumpRegisters() { return dumpCpu_; }
    // Why a dump has no registers (or none with the pc): "no --regs FILE
    // was given", "the core file 'c' has no register notes", ...; empty
    // when it has them.
    const std::string& RegistersMissing() const { return registersMissing_; }

    // The capture module's fault note of the core; none without one.
    const std::optional<fault::FaultContext>& Note() const { return note_; }
    const identity::BuildIdentity& Build() const { return build_; }

    // The plug-in the spec names, loaded.
    const std::shared_ptr<const Plugin>& LoadedPlugin() const { return plugin_; }
    // The spec's program cache (for the program's unwinder); null without.
    ProgramCache* Programs() const { return programs_; }

    // The input for messages: "the memory (--mem 0x20000000=ram.bin)",
    // "the target behind --gdb HOST:PORT".
    const std::string& Name() const { return name_; }
    // Where the dump came from, in words: "core crash.core", "memory
    // 0x20000000=ram.bin, registers cpu.txt", "live target at HOST:PORT".
    const std::string& Source() const { return source_; }

  private:
    friend Result<Input> Open(const InputSpec& spec, const DiagnosticSink& warn);
    friend Result<Input> Adopt(const InputSpec& spec, std::unique_ptr<live::LiveTarget> target);
    Status LoadPlugin(const InputSpec& spec);
    Input(std::filesystem::path path, ElfFile elf, ProgramLayout layout, KernelModel kernel)
        : path_(std::move(path)),
          elf_(std::move(elf)),
          layout_(std::move(layout)),
          kernel_(std::move(kernel)) {}

    std::filesystem::path path_;
    ElfFile elf_;
    ProgramLayout layout_;
    KernelModel kernel_;
    std::unique_ptr<SymbolSource> symbols_;  // without a target
    std::unique_ptr<Target> target_;
    live::LiveTarget* live_ = nullptr;
    std::shared_ptr<ImageMemory> images_;
    std::optional<ElfFile> core_;
    std::optional<dump::CpuRegisters> dumpCpu_;
    std::string registersMissing_;
    std::optional<fault::FaultContext> note_;
    identity::BuildIdentity build_;
    std::shared_ptr<const Plugin> plugin_;
    ProgramCache* programs_ = nullptr;
    std::string name_;
    std::string source_;
};

// Opens everything the spec names, once: the program, the target (a
// halted live target, or the dump's memory), the registers, the core's
// fault note and build, and the plug-in. A core that names another build
// than the program's is an error naming both (a warning with
// spec.ignoreBuildId); a dump that names none is not. Errors name what could not be
// opened or does not hold what the spec asks for; lines of the register
// file that are left out, and (without spec.kernel) a dump whose memory
// lacks the task list, are said to warn as "warning: ..." lines.
Result<Input> Open(const InputSpec& spec, const DiagnosticSink& warn);

// The input over a live target that is connected already (a firmware just
// booted under QEMU): spec names its program and plug-in.
Result<Input> Adopt(const InputSpec& spec, std::unique_ptr<live::LiveTarget> target);

// Why address (what: "OS_Global.pTask") cannot be read from the files, and
// what to give: the ranges the images cover and the address needed.
std::string NoMemoryAt(const ImageMemory& memory, uint32_t address, const std::string& what,
                       const std::string& elf);

}  // namespace velto::input

#endif
