// SPDX-License-Identifier: Apache-2.0
#include "cli/target_options.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "cli/commands.h"
#include "cli/usage.h"
#include "host/dwarf_symbols.h"
#include "host/elf_file.h"
#include "host/live/live_target.h"
#include "host/memory.h"
#include "host/task_stacks.h"
#include "host/text.h"

namespace velto::cli {

// Turns the command line's choice of program, memory and plug-in into an open target, then into a
// checked snapshot of its tasks. OpenTarget loads the ELF file and its symbols, finds the task
// list head and opens the memory, through a GDB server or from files, reading the head once before
// it returns. OnTarget wraps that step for a command. InspectTarget runs the plug-in on an open
// target, judges the stacks and prints warnings. Failures travel upwards as Result values, and
// OnTarget makes an exit code of those from opening.
CLI::Option* AddMemOption(CLI::App& command, std::vector<std::string>& mem,
                          const std::string& description) {
    // TakeAll gathers each repeat into mem in command-line order, so two --mem options give two
    // entries.
    return command.add_option("--mem", mem, description)
        ->type_name("ADDR=FILE")
        ->expected(1)  // a word after it is not a second image
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->check(CLI::Validator(
            [](std::string& text) -> std::string {
                // Parsed here only to reject bad text while options are read: CLI11 takes a
                // non-empty string as the error to show. mem keeps the text, and OpenFileMemory
                // parses it again.
                auto parsed = ParseMemOption(text);
                return parsed ? std::string() : parsed.error().message;
            },
            ""));
}

// CLI11 keeps references to the fields of options and writes them while it parses, so options must
// stay alive and in place until then.
void AddTargetOptions(CLI::App& command, TargetOptions& options) {
    command
        .add_option("--elf", options.elf,
                    "The target's program, an ELF file with debug information")
        ->required()
        ->type_name("FILE");
    CLI::Option* mem = AddMemOption(command, options.mem,
                                    "A raw memory image and its load address, ADDR=FILE (ADDR "
                                    "decimal or 0x hex); may be repeated");
    CLI::Option* core =
        command.add_option("--core", options.core, "An ELF core file of the target's memory")
            ->type_name("FILE");
    // The parser refuses --gdb beside either of the other two, which is why their option pointers
    // are kept above.
    command
        .add_option("--gdb", options.gdb,
                    "A GDB server of the running target (QEMU, OpenOCD, a probe server), in place "
                    "of --mem and --core; the target is halted and left halted")
        ->type_name("HOST:PORT")
        ->check(EndpointCheck())
        ->excludes(mem)
        ->excludes(core);
    command
        .add_option("--plugin", options.plugin,
                    "The plug-in library (default: libVeltoPlugin.so next to velto, or in ../lib)")
        ->type_name("FILE");
    command.add_flag("--json", options.json, "Print one JSON document (see docs/json-schema.md)");
}

// The first '=' splits the text, so a file name may hold more of them: 0x20000000=a=b.bin gives
// address 0x20000000 and file a=b.bin.
Result<MemOption> ParseMemOption(const std::string& text) {
    const size_t equals = text.find('=');
    // ram.bin, =ram.bin and 0x20000000= all stop here, so neither part below is empty.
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
    return MemOption{*value, text.substr(equals + 1)};
}

// OS_Global is tried first; the separate variable OS_pTask counts only when that symbol is absent.
// The name goes along for the error messages.
std::optional<std::pair<uint32_t, std::string>> TaskListHead(const SymbolSource& symbols) {
    if (const auto global = symbols.Global("OS_Global")) {
        // The head lies at the structure's address plus the member's offset: OS_Global at
        // 0x20000100 and an offset of 8 give 0x20000108. Without a member entry the structure's
        // own start is used.
        const auto member = symbols.Member("OS_GLOBAL_STRUCT", "pTask");
        return std::pair{global->value + (member ? member->value : 0),
                         std::string("OS_Global.pTask")};
    }
    if (const auto list = symbols.Global("OS_pTask")) {
        return std::pair{list->value, std::string("OS_pTask")};
    }
    return std::nullopt;
}

namespace {

// The target behind a GDB server, halted, with the task list head readable.
Result<std::unique_ptr<Target>> OpenLiveTarget(const TargetOptions& options,
                                               std::unique_ptr<SymbolSource> symbols, uint32_t head,
                                               const std::string& headName) {
    // The option parser refuses this mix as well; this test also covers options filled in some
    // other way.
    if (!options.mem.empty() || !options.core.empty()) {
        return MakeError(Errc::kInvalidArgument,
                         "--gdb reads the target's memory itself: give no --mem or --core with it");
    }
    auto endpoint = gdb::ParseEndpoint(options.gdb);
    if (!endpoint) {
        return MakeError(Errc::kInvalidArgument, "--gdb: " + endpoint.error().message);
    }
    auto target = live::LiveTarget::Connect(std::move(symbols), *endpoint);
    if (!target) {
        return target.error();
    }
    // Halted before the first read, so that what is read afterwards comes from a CPU that stands
    // still.
    if (auto halted = (*target)->Halt(); !halted) {
        return MakeError(halted.error().code, "cannot halt the target: " + halted.error().message);
    }
    std::array<uint8_t, 4> word{};
    auto read = (*target)->Memory().Read(head, word);
    // A read can succeed and still deliver fewer than four bytes. That counts as a failure too,
    // with kInput as its code and no further reason in the message.
    if (!read || *read != word.size()) {
        return MakeError(read ? Errc::kInput : read.error().code,
                         fmt::format("the GDB server cannot read 0x{:08X} ({}){}", head, headName,
                                     read ? "" : ": " + read.error().message));
    }
    // Handed on as a plain Target; RunningRegisters finds the live type again with dynamic_cast.
    return std::unique_ptr<Target>(std::move(*target));
}

}  // namespace

Result<std::unique_ptr<ImageMemory>> OpenFileMemory(const ElfFile& program,
                                                    const std::vector<std::string>& mem,
                                                    const std::string& corePath,
                                                    std::optional<ElfFile>& core) {
    std::vector<ImageFile> images;
    for (const std::string& text : mem) {
        auto parsed = ParseMemOption(text);
        if (!parsed) {
            return parsed.error();
        }
        images.push_back({parsed->address, parsed->file});
    }
    if (!corePath.empty()) {
        auto opened = ElfFile::Open(corePath);
        if (!opened) {
            return opened.error();
        }
        // Moved into the caller's optional before its address is taken below, so the pointer given
        // to OpenImageMemory refers to an object that outlives this function.
        core.emplace(std::move(*opened));
    }
    return OpenImageMemory(program, images, core ? &*core : nullptr);
}

std::string NoMemoryAt(const ImageMemory& memory, uint32_t address, const std::string& what,
                       const std::string& elf) {
    // Name what was given and what was needed: the same advice again would
    // repeat the mistake.
    const std::string images = memory.DescribeImages();
    return fmt::format(
        "no memory at 0x{:08X} ({}): {}; give the target's RAM including 0x{:08X} with --mem "
        "ADDR=FILE (ADDR: where the image was taken from) or --core FILE",
        address, what,
        images.empty() ? "no --mem or --core was given, and '" + elf + "' holds no contents there"
                       : "the images cover only " + images,
        address);
}

Result<OpenedTarget> OpenTarget(const TargetOptions& options) {
    auto elf = ElfFile::Open(options.elf);
    if (!elf) {
        return elf.error();
    }
    auto symbols = DwarfSymbols::Load(*elf);
    if (!symbols) {
        return symbols.error();
    }
    const auto head = TaskListHead(**symbols);
    if (!head) {
        return MakeError(
            Errc::kInput,
            "'" + options.elf +
                "' has no symbols of the Velto kernel (neither OS_Global nor OS_pTask)");
    }
    // Tested after the kernel's symbols, so a program that has neither is reported as lacking the
    // kernel.
    if (!(*symbols)->HasDebugInfo()) {
        return MakeError(Errc::kInput,
                         "'" + options.elf + "' has no debug information (build it with -g)");
    }
    // The layout needs the symbols too, so it is made before either branch below moves them into
    // the target.
    auto layout = ProgramLayout::Of(*elf, symbols->get());
    if (!layout) {
        return layout.error();
    }
    if (!options.gdb.empty()) {
        auto live = OpenLiveTarget(options, std::move(*symbols), head->first, head->second);
        if (!live) {
            return live.error();
        }
        // A live target records neither CPU registers nor a core: RunningRegisters asks the CPU
        // itself.
        return OpenedTarget{std::move(*live), std::move(*layout), std::nullopt, std::move(*elf),
                            std::nullopt};
    }

    std::optional<ElfFile> core;
    auto memory = OpenFileMemory(*elf, options.mem, options.core, core);
    if (!memory) {
        return memory.error();
    }
    std::optional<dump::CpuRegisters> cpu;
    if (core) {
        auto notes = dump::CoreRegisters(*core);
        if (!notes) {
            return notes.error();
        }
        cpu = std::move(*notes);
    }

    // The bytes are thrown away; the read only shows that the memory covers the whole four-byte
    // head, so a wrong image is reported before the plug-in starts. !read is tested first because
    // *read needs a value.
    std::array<uint8_t, 4> word{};
    if (auto read = (*memory)->Read(head->first, word); !read || *read != word.size()) {
        return MakeError(Errc::kInput,
                         NoMemoryAt(**memory, head->first, head->second, options.elf));
    }
    return OpenedTarget{std::make_unique<BasicTarget>(std::move(*symbols), std::move(*memory)),
                        std::move(*layout), std::move(cpu), std::move(*elf), std::move(core)};
}

std::string InputName(const TargetOptions& options) {
    if (!options.gdb.empty()) {
        return "the target behind --gdb " + options.gdb;
    }
    return InputName(options.mem, options.core);
}

// Images come in the order given, then the core: 0x20000000=ram.bin and a.core give "the memory
// (--mem 0x20000000=ram.bin, --core a.core)".
std::string InputName(const std::vector<std::string>& mem, const std::string& core) {
    std::string names;
    for (const std::string& image : mem) {
        names += (names.empty() ? "" : ", ") + ("--mem " + image);
    }
    if (!core.empty()) {
        names += (names.empty() ? "" : ", ") + ("--core " + core);
    }
    return names.empty() ? "the memory (the program's own contents, no --mem or --core)"
                         : "the memory (" + names + ")";
}

// show is not called when opening fails. The target lives in this function, so nothing that show
// keeps may refer to it afterwards.
int OnTarget(const TargetOptions& options, const std::function<int(OpenedTarget&)>& show) {
    auto target = OpenTarget(options);
    if (!target) {
        return Fail(target.error().message);
    }
    return show(*target);
}

// There are three outcomes: an error when the live CPU cannot be read, success without a list when
// there is no source of registers, or a list with one entry per name in the order asked. A live
// target takes precedence over core.
Result<std::optional<std::vector<SavedRegister>>> RunningRegisters(
    Target& target, const dump::CpuRegisters* core, std::span<const std::string> names) {
    std::vector<SavedRegister> registers;
    if (auto* live = dynamic_cast<live::LiveTarget*>(&target); live != nullptr) {
        auto values = live->CpuRegisters(names);
        if (!values) {
            return MakeError(values.error().code,
                             "cannot read the CPU's registers: " + values.error().message);
        }
        // Values are matched to names by position.
        for (size_t i = 0; i < names.size(); ++i) {
            registers.push_back({ToLower(names[i]), (*values)[i]});
        }
        return std::optional(std::move(registers));
    }
    // An empty optional inside a successful Result: having no registers is not an error here.
    if (core == nullptr) {
        return std::optional<std::vector<SavedRegister>>();
    }
    for (const std::string& name : names) {
        const std::string lower = ToLower(name);
        // Either name of the status register is served by Psr() instead of a lookup by name.
        const bool psr = lower == "xpsr" || lower == "cpsr";
        registers.push_back({lower, psr ? core->Psr() : core->Find(lower)});
    }
    return std::optional(std::move(registers));
}

Result<Inspection> InspectTarget(Target& target, const ProgramLayout& layout,
                                 const TargetOptions& options, const dump::CpuRegisters* core) {
    auto plugin = PluginDriver::LoadPlugin(PluginPath(options));
    if (!plugin) {
        return plugin.error();
    }
    // The driver goes straight into the inspection because the checks below use it and the caller
    // keeps it afterwards.
    Inspection inspection{std::make_unique<PluginDriver>(*plugin, target), {}, {}};
    auto snapshot = inspection.driver->Inspect();
    if (!snapshot) {
        return snapshot.error();
    }
    inspection.snapshot = std::move(*snapshot);
    // A running task's stack pointer is the CPU's, not its record's.
    const std::array<std::string, 1> spName = {"SP"};
    auto sp = RunningRegisters(target, core, spName);
    if (!sp) {
        return sp.error();
    }
    // *sp is the optional list and **sp the list itself, whose entry 0 exists because exactly one
    // name was asked. Without a list, JudgeTaskStacks gets no stack pointer.
    const std::optional<uint32_t> runningSp = *sp ? (**sp)[0].value : std::nullopt;
    auto stacks = JudgeTaskStacks(inspection.snapshot, target, runningSp);
    if (!stacks) {
        return stacks.error();
    }
    inspection.stacks = std::move(*stacks);
    TaskCheck check(layout, InputName(options));
    // Comes after the judging, since CheckAll takes the snapshot and the stacks together.
    auto warnings =
        check.CheckAll(inspection.snapshot, inspection.stacks, *inspection.driver, target);
    if (!warnings) {
        return warnings.error();
    }
    // Warnings do not fail the call; the inspection is returned all the same.
    for (const std::string& line : *warnings) {
        Warn(line);
    }
    return inspection;
}

}  // namespace velto::cli
