// SPDX-License-Identifier: Apache-2.0
#include "host/input/input.h"

#include <elf.h>
#include <fmt/format.h>

#include <array>

#include "host/dwarf_symbols.h"
#include "host/live/live_target.h"
#include "host/plugin_driver.h"
#include "host/text.h"

namespace velto::input {
namespace {

// Turns an InputSpec into an Input that is ready to use: the program with its symbols, layout and
// kernel model, then a live target or a dump's memory and registers, then the build check and the
// plug-in. Open does the whole path, and finds the program from the core when none is given; Adopt
// does the shorter one for a target that is connected already. The pieces are moved from step to
// step, so what a later step needs, such as the task list's address, is taken before the move.
// Input::Cpu later serves registers from whichever source was opened.
bool ReadsWord(MemorySource& memory, uint32_t address, Result<size_t>* result = nullptr) {
    std::array<uint8_t, 4> word{};
    auto read = memory.Read(address, word);
    const bool ok = read && *read == word.size();
    // Moved out after ok was computed from it. A short read arrives here as a success with a count
    // below 4, which lets the caller tell it from a failed link.
    if (result != nullptr) {
        *result = std::move(read);
    }
    return ok;
}

// The input for the plausibility checks' messages.
std::string NameOf(const InputSpec& spec) {
    if (spec.Live()) {
        return "the target behind --gdb " + spec.gdb;
    }
    std::string names;
    for (const std::string& image : spec.images) {
        // Two sources give "the memory (--mem 0x20000000=ram.bin, --core c.core)".
        names += (names.empty() ? "" : ", ") + ("--mem " + image);
    }
    if (!spec.core.empty()) {
        names += (names.empty() ? "" : ", ") + ("--core " + spec.core.string());
    }
    return names.empty() ? "the memory (the program's own contents, no --mem or --core)"
                         : "the memory (" + names + ")";
}

// Where the dump came from, for the report.
std::string SourceOf(const InputSpec& spec) {
    if (spec.Live()) {
        return "live target at " + spec.gdb;
    }
    std::string source;
    if (!spec.core.empty()) {
        source = "core " + spec.core.string();
    }
    for (const std::string& image : spec.images) {
        // The word "memory" leads when no core came first: "memory A=x, B=y", but "core c.core,
        // A=x".
        source += (source.empty() ? "memory " : ", ") + image;
    }
    if (!spec.registers.empty()) {
        source += ", registers " + spec.registers.string();
    }
    return source;
}

// The two fields are not exclusive: a register file without a pc yields its registers and also a
// reason in missing.
struct DumpCpu {
    std::optional<dump::CpuRegisters> registers;
    std::string missing;
};

// The dump's registers: the register file, else the core's notes.
Result<DumpCpu> ReadDumpRegisters(const InputSpec& spec, const std::optional<ElfFile>& core,
                                  const DiagnosticSink& warn) {
    DumpCpu out;
    // A register file replaces the core's notes entirely; the two are not merged, even when the
    // file names few registers.
    if (!spec.registers.empty()) {
        const std::string file = spec.registers.string();
        auto text = dump::ReadRegisterFile(spec.registers);
        if (!text) {
            return text.error();
        }
        for (const std::string& warning : text->warnings) {
            // A warning from the register file does not fail the input; the entry is dropped and
            // the rest is used.
            warn(fmt::format("warning: --regs {} {}; left out", file, warning));
        }
        if (text->registers.empty()) {
            out.missing = fmt::format("'{}' names none", file);
            return out;
        }
        if (!text->registers.Find("pc")) {
            // No return here: the registers that were read are still handed over below, together
            // with this reason.
            out.missing = fmt::format("'{}' has no pc", file);
        }
        out.registers = std::move(text->registers);
        return out;
    }
    if (core) {
        auto notes = dump::CoreRegisters(*core);
        if (!notes) {
            return notes.error();
        }
        if (!*notes) {
            // The empty optional still goes into registers below, so a core without notes is not
            // an error.
            out.missing =
                fmt::format("the core file '{}' has no register notes", spec.core.string());
        }
        out.registers = std::move(*notes);
        return out;
    }
    out.missing = "no --regs FILE was given";
    return out;
}

// "the core 'c.core' is build X, but 'fw.elf' is build Y" when the core
// names a build and it is not the program's; none when they agree or
// cannot be compared (no ID on either side).
std::optional<std::string> OtherBuild(const identity::BuildIdentity& build, const InputSpec& spec) {
    // An unhashable identity may hold a hash on one side and a GNU build ID on the other, which
    // would differ even for the same build, so it is never reported as a mismatch.
    if (!build.fromCore || build.unhashable || !build.dump || !build.program || build.Agree()) {
        return std::nullopt;
    }
    return fmt::format("the core '{}' is build {}, but '{}' is build {}{}", spec.core.string(),
                       *build.dump, spec.program.string(), *build.program,
                       build.rule == identity::Rule::kImageHash
                           ? " (the hash of its image: it has no build ID)"
                           : "");
}

// The core named by a spec without a program, checked to be an Arm core,
// and the program its build names.
Result<std::filesystem::path> FindProgram(const InputSpec& spec, std::optional<ElfFile>& core,
                                          std::optional<fault::FaultContext>& note) {
    if (!spec.finder || spec.core.empty()) {
        return MakeError(Errc::kInvalidArgument, "no program given");
    }
    auto opened = ElfFile::Open(spec.core);
    if (!opened) {
        return opened.error();
    }
    // Checked before the notes are read, so that an executable given as the core is refused with
    // its type and machine instead of being searched for a build.
    if (opened->Type() != ET_CORE || opened->Machine() != EM_ARM) {
        return MakeError(Errc::kInput,
                         fmt::format("not a core file of an Arm target (ELF type {}, machine {})",
                                     opened->Type(), opened->Machine()));
    }
    auto id = identity::ReadBuildId(*opened);
    if (!id) {
        return id.error();
    }
    auto read = fault::ReadFaultNote(*opened);
    if (!read) {
        return read.error();
    }
    // Moved out after both notes have been read from it. Open gets the core and the note through
    // these references and so does not open the core a second time; on an error they stay empty.
    core.emplace(std::move(*opened));
    note = std::move(*read);
    // The ID may be none. The note goes along because a core whose ID is an image hash can be
    // matched only with the range that the note names.
    return spec.finder(*id, note);
}

}  // namespace

Result<ImageFile> ParseImage(const std::string& text) {
    const size_t equals = text.find('=');
    // Refuses a missing '=', an empty address ("=ram.bin") and an empty file name ("0x20000000=").
    if (equals == std::string::npos || equals == 0 || equals + 1 == text.size()) {
        return MakeError(Errc::kInvalidArgument, "expected ADDR=FILE, got '" + text + "'");
    }
    const std::string address = text.substr(0, equals);
    const auto value = ParseNumber(address);
    if (!value) {
        return MakeError(Errc::kInvalidArgument,
                         "bad address '" + address + "' in '" + text +
                             "' (decimal or 0x hexadecimal, at most 32 bits)");
    }
    // The split is at the first '=', so a file name may contain others: "0x20000000=a=b.bin" gives
    // the file "a=b.bin".
    return ImageFile{*value, text.substr(equals + 1)};
}

// The address is paired with the symbol's name, which the messages about unreadable memory quote.
// None when the kernel model has no task list.
std::optional<std::pair<uint32_t, std::string>> TaskListHead(const KernelModel& kernel) {
    if (const auto address = kernel.TaskListAddress()) {
        return std::pair{*address, kernel.GlobalName(GLOBAL_TASK_LIST)};
    }
    return std::nullopt;
}

std::optional<std::pair<uint32_t, std::string>> TaskListHead(const SymbolSource& symbols) {
    return TaskListHead(KernelModel::Of(symbols));
}

std::string KernelSymbolsLacked() {
    return std::string("neither ") + TARGET_GLOBAL_STRUCT_SYMBOL + " nor " +
           TARGET_GLOBAL_TABLE[GLOBAL_TASK_LIST].symbol;
}

Result<Program> OpenProgram(const InputSpec& spec) {
    const std::string name = spec.program.string();
    // A program whose symbols are kept is read where it is asked: its debug
    // information, which is most of it, is not read again.
    const bool kept = spec.programs != nullptr && spec.programs->HasSymbols(spec.program);
    auto elf =
        ElfFile::Open(spec.program, kept ? ElfFile::Reading::kAsAsked : ElfFile::Reading::kWhole);
    if (!elf) {
        return elf.error();
    }
    std::unique_ptr<SymbolSource> symbols;
    const DwarfSymbols* dwarf = nullptr;
    if (spec.programs != nullptr) {
        auto kept = spec.programs->Symbols(spec.program, *elf);
        if (!kept) {
            return kept.error();
        }
        // Taken before the move empties the pointer. The object itself stays where it is, owned
        // through symbols from here on, so dwarf remains valid for the debug information check
        // below.
        dwarf = kept->get();
        symbols = std::make_unique<SharedSymbols>(std::move(*kept));
    } else {
        auto loaded = DwarfSymbols::Load(*elf);
        if (!loaded) {
            return loaded.error();
        }
        dwarf = loaded->get();
        symbols = std::move(*loaded);
    }
    KernelModel kernel = KernelModel::Of(*symbols);
    // Symbols of the kernel are demanded only if the caller asks for them; otherwise the program
    // opens with a model that has no task list address.
    if (spec.kernel && !kernel.TaskListAddress()) {
        return MakeError(Errc::kInput, "'" + name + "' has no symbols of the Velto kernel (" +
                                           KernelSymbolsLacked() + ")");
    }
    if (spec.debugInfo && !dwarf->HasDebugInfo()) {
        return MakeError(Errc::kInput,
                         "'" + name + "' has no debug information (build it with -g)");
    }
    auto layout = ProgramLayout::Of(*elf, symbols.get());
    if (!layout) {
        return layout.error();
    }
    return Program{spec.program, std::move(*elf), std::move(symbols), std::move(*layout),
                   std::move(kernel)};
}

std::string NoMemoryAt(const ImageMemory& memory, uint32_t address, const std::string& what,
                       const std::string& elf) {
    // Name what was given and what was needed: the same advice again would
    // repeat the mistake.
    const std::string images = memory.DescribeImages();
    // No images are described, yet parts are recorded as missing: a cut-off core explains the gap,
    // and advice to give a --core would be pointless.
    if (images.empty() && !memory.Missing().empty()) {
        return fmt::format("no memory at 0x{:08X} ({}): the core is cut short before it", address,
                           what);
    }
    return fmt::format(
        "no memory at 0x{:08X} ({}): {}; give the target's RAM including 0x{:08X} with --mem "
        "ADDR=FILE (ADDR: where the image was taken from) or --core FILE",
        address, what,
        images.empty() ? "no --mem or --core was given, and '" + elf + "' holds no contents there"
                       : "the images cover only " + images,
        address);
}

Result<Input> Open(const InputSpec& given, const DiagnosticSink& warn) {
    std::optional<ElfFile> core;
    std::optional<fault::FaultContext> note;
    // A copy, because the program found through the core is filled in below and the later steps
    // read it from there.
    InputSpec spec = given;
    if (spec.program.empty()) {
        auto found = FindProgram(spec, core, note);
        if (!found) {
            return found.error();
        }
        spec.program = std::move(*found);
    }
    // A live target excludes both dump memory and a register file. If both kinds were given, the
    // message speaks of the memory.
    if (spec.Live() && (spec.Dump() || !spec.registers.empty())) {
        return MakeError(
            Errc::kInvalidArgument,
            spec.Dump() ? "--gdb reads the target's memory itself: give no --mem or --core with it"
                        : "--regs goes with a dump (--mem, --core): a live target has its own");
    }
    auto program = OpenProgram(spec);
    if (!program) {
        return program.error();
    }
    const std::string elfName = spec.program.string();
    // Taken before the kernel model is moved into the Input; the pair holds its own copy of the
    // address and name.
    const auto head = TaskListHead(program->kernel);
    // The symbols stay behind in program: each of the three branches below moves them to their
    // owner, either the Input or its target.
    Input input(spec.program, std::move(program->elf), std::move(program->layout),
                std::move(program->kernel));
    input.name_ = NameOf(spec);
    input.source_ = SourceOf(spec);
    input.programs_ = spec.programs;

    // Without a target no memory is opened and no registers are read. A core is at hand here only
    // if FindProgram opened it, so a spec naming both program and core gets no build comparison.
    if (!spec.target) {
        input.symbols_ = std::move(program->symbols);
    } else if (spec.Live()) {
        auto endpoint = gdb::ParseEndpoint(spec.gdb);
        if (!endpoint) {
            return MakeError(Errc::kInvalidArgument, "--gdb: " + endpoint.error().message);
        }
        auto live = live::LiveTarget::Connect(std::move(program->symbols), *endpoint);
        if (!live) {
            return live.error();
        }
        // Halted before the first read, so that the probe of the task list below meets a stopped
        // target.
        if (auto halted = (*live)->Halt(); !halted) {
            return MakeError(halted.error().code,
                             "cannot halt the target: " + halted.error().message);
        }
        Result<size_t> read = size_t{0};
        // Probes one word at the task list's head to catch an unusable server early; skipped when
        // the program has no task list. A failed read keeps its own error code and message, while
        // a short one becomes kInput.
        if (head && !ReadsWord((*live)->Memory(), head->first, &read)) {
            return MakeError(read ? Errc::kInput : read.error().code,
                             fmt::format("the GDB server cannot read 0x{:08X} ({}){}", head->first,
                                         head->second, read ? "" : ": " + read.error().message));
        }
        // The plain pointer is taken before ownership moves to target_, which keeps the object
        // alive for it.
        input.live_ = live->get();
        input.target_ = std::move(*live);
    } else {
        std::vector<ImageFile> images;
        for (const std::string& text : spec.images) {
            auto parsed = ParseImage(text);
            if (!parsed) {
                return parsed.error();
            }
            images.push_back(std::move(*parsed));
        }
        // Already open when FindProgram was used to get the program.
        if (!core && !spec.core.empty()) {
            auto opened = ElfFile::Open(spec.core);
            if (!opened) {
                return opened.error();
            }
            core.emplace(std::move(*opened));
        }
        if (core && core->StoredDamaged()) {
            warn("warning: '" + core->Name() + "' is " + core->Stored());
        }
        // Uses the Input's ELF file, since the one in program has been moved from.
        auto memory = OpenImageMemory(input.elf_, images, core ? &*core : nullptr);
        if (!memory) {
            return memory.error();
        }
        input.images_ = std::move(*memory);
        for (const std::string& missing : input.images_->Missing()) {
            warn("warning: the dump lacks " + missing);
        }
        input.target_ = std::make_unique<BasicTarget>(std::move(program->symbols), input.images_);
        // A program without a task list counts as read, so a false headRead implies that head is
        // set and may be dereferenced below.
        const bool headRead = !head || ReadsWord(*input.images_, head->first);
        // A core cut short is reported for what it holds, the task list too.
        if (spec.kernel && !headRead && input.images_->Missing().empty()) {
            return MakeError(Errc::kInput,
                             NoMemoryAt(*input.images_, head->first, head->second, elfName));
        }
        auto cpu = ReadDumpRegisters(spec, core, warn);
        if (!cpu) {
            return cpu.error();
        }
        input.dumpCpu_ = std::move(cpu->registers);
        input.registersMissing_ = std::move(cpu->missing);
        // Reached when the kernel was not asked for, or when the dump has missing parts; the input
        // is still usable, so this is a warning.
        if (!headRead) {
            warn("warning: the dump has " +
                 NoMemoryAt(*input.images_, head->first, head->second, elfName) +
                 " (gdb sees no tasks without it)");
        }
        // The note may have come from FindProgram already. It has to be there before Identify,
        // which takes the range for the image hash from it.
        if (core && !note) {
            auto read = fault::ReadFaultNote(*core);
            if (!read) {
                return read.error();
            }
            note = std::move(*read);
        }
    }
    // For a live target core is null: the program's ID is recorded and there is nothing to compare
    // it with.
    auto build = identity::Identify(input.elf_, core ? &*core : nullptr, note);
    if (!build) {
        return build.error();
    }
    if (const auto other = OtherBuild(*build, spec)) {
        // A mismatch is fatal by default, because symbols of another build would give wrong
        // addresses for the dump's memory.
        if (!spec.ignoreBuildId) {
            return MakeError(Errc::kInput, *other +
                                               ": give the program of the core's build, or "
                                               "--ignore-build-id to read the core all the same");
        }
        warn("warning: " + *other +
             "; read all the same (--ignore-build-id): what follows may "
             "be wrong");
    }
    // Moved only now, as Identify and OtherBuild used these objects above.
    input.build_ = std::move(*build);
    input.core_ = std::move(core);
    input.note_ = std::move(note);

    // Comes last, so the plug-in is loaded only for an input that passed the checks above.
    if (auto loaded = input.LoadPlugin(spec); !loaded) {
        return loaded.error();
    }
    return input;
}

// Takes ownership of a connected target. Unlike Open, it neither halts the target nor probes the
// task list, and it reads symbols from the target instead of loading them again.
Result<Input> Adopt(const InputSpec& spec, std::unique_ptr<live::LiveTarget> target) {
    auto elf = ElfFile::Open(spec.program);
    if (!elf) {
        return elf.error();
    }
    auto layout = ProgramLayout::Of(*elf, &target->Symbols());
    if (!layout) {
        return layout.error();
    }
    Input input(spec.program, std::move(*elf), std::move(*layout),
                KernelModel::Of(target->Symbols()));
    input.name_ = NameOf(spec);
    input.source_ = SourceOf(spec);
    // Set before the move on the next line, which leaves target null.
    input.live_ = target.get();
    input.target_ = std::move(target);
    if (auto build = identity::Identify(input.elf_, nullptr, std::nullopt); build) {
        input.build_ = std::move(*build);
    } else {
        return build.error();
    }
    if (auto loaded = input.LoadPlugin(spec); !loaded) {
        return loaded.error();
    }
    return input;
}

Status Input::LoadPlugin(const InputSpec& spec) {
    // A plug-in that the caller has loaded already takes precedence over the path in spec.plugin.
    plugin_ = spec.loadedPlugin;
    if (!plugin_) {
        auto plugin = PluginDriver::LoadPlugin(spec.plugin);
        if (!plugin) {
            return plugin.error();
        }
        plugin_ = std::move(*plugin);
    }
    return {};
}

Result<std::optional<dump::CpuRegisters>> Input::Cpu(std::span<const std::string> names) {
    // For a dump, names is ignored: the whole stored set is returned, or none if the dump had no
    // registers.
    if (live_ == nullptr) {
        return dumpCpu_;
    }
    auto values = live_->CpuRegisters(names);
    if (!values) {
        return MakeError(values.error().code,
                         "cannot read the CPU's registers: " + values.error().message);
    }
    dump::CpuRegisters registers;
    for (size_t i = 0; i < names.size(); ++i) {
        // A register the target gave no value for is left out, not set to 0. Values are matched to
        // names by position, and names are stored in lower case: a request for "PC" is found as
        // "pc".
        if ((*values)[i]) {
            registers.Set(ToLower(names[i]), *(*values)[i]);
        }
    }
    return std::optional(std::move(registers));
}

}  // namespace velto::input
