// SPDX-License-Identifier: Apache-2.0
#include "host/fault/unwind.h"
#include "host/file_error.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gelf.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "host/fault/unwind_detail.h"
#include "plugin/le_word.h"

namespace velto::fault {
namespace {

// Builds backtraces by running libdw's unwinder over a dump presented as a process with one
// thread, this one. Open loads the program, attaches the callbacks below and sorts the symbols for
// SymbolAt. Unwind then lends the callbacks its memory and start registers through Impl, collects
// raw frames and turns each into named ones with Describe. On a Cortex-M an EXC_RETURN value ends
// a pass: the registers the CPU stacked are read back and the next pass starts from the
// interrupted code. The state in Impl is shared, so two Unwind calls on one Unwinder must not
// overlap.
constexpr pid_t kThread = 1;
// Memory reads one unwind may make: bounds the work on a corrupt stack.
constexpr size_t kReadBudget = 4096;

// libdw keeps a pointer to this table, as it does to kThreadCallbacks, so both must outlive every
// Dwfl that uses them.
const Dwfl_Callbacks kOffline = {
    .find_elf = dwfl_build_id_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = dwfl_offline_section_address,
    .debuginfo_path = nullptr,
};

pid_t NextThread(Dwfl*, void* arg, void** threadArg) {
    auto* impl = static_cast<Unwinder::Impl*>(arg);
    // libdw passes a null *threadArg on the first call. Storing impl there marks the thread as
    // given, so the second call returns 0, which ends the list.
    if (*threadArg == impl) {
        return 0;
    }
    *threadArg = impl;
    return kThread;
}

bool GetThread(Dwfl*, pid_t tid, void* arg, void** threadArg) {
    *threadArg = arg;
    return tid == kThread;
}

bool MemoryRead(Dwfl*, Dwarf_Addr address, Dwarf_Word* result, void* arg) {
    auto* impl = static_cast<Unwinder::Impl*>(arg);
    // A word starting above 0xFFFFFFFC would run past the 32-bit address space. The count covers a
    // whole Unwind call, all its passes together: read 4096 is still served and the next is
    // refused.
    if (impl->memory == nullptr || address > 0xFFFFFFFCu || ++impl->reads > kReadBudget) {
        return false;
    }
    std::array<uint8_t, 4> word{};
    auto read = impl->memory->Read(static_cast<uint32_t>(address), word);
    if (!read) {
        // Kept apart from a short read, so that Unwind can name the target's memory rather than
        // missing unwind information as the reason for stopping.
        impl->linkFailed = true;
        return false;
    }
    if (*read != word.size()) {
        return false;
    }
    *result = LE_Word(word.data());
    return true;
}

bool SetInitialRegisters(Dwfl_Thread* thread, void* arg) {
    auto* impl = static_cast<Unwinder::Impl*>(arg);
    std::array<Dwarf_Word, 16> values{};
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = impl->initial->r[i];
    }
    // DWARF numbers r0 to r15 on ARM as the CPU does, so 15 is the pc. Its Thumb bit is cleared
    // because unwind tables are looked up by instruction address.
    values[15] &= ~Dwarf_Word{1};
    return dwfl_thread_state_registers(thread, 0, 16, values.data());
}

const Dwfl_Thread_Callbacks kThreadCallbacks = {
    .next_thread = NextThread,
    .get_thread = GetThread,
    .memory_read = MemoryRead,
    .set_initial_registers = SetInitialRegisters,
    .detach = nullptr,
    .thread_detach = nullptr,
};

// EXC_RETURN: 0xFF in bits 31-24, ones in 23-7 and bit 1 clear (ARMv7-M's
// 0xFFFFFFF1/F9/FD/E1/E9/ED and ARMv8-M's with S, DCRS, FType, Mode, SPSEL,
// ES). LR's reset value, 0xFFFFFFFF, is none: a backtrace ends there.
bool IsExcReturn(uint32_t pc) {
    // Bit 0 is not tested, so a value whose low bit the unwinder cleared still matches: 0xFFFFFFFD
    // and 0xFFFFFFFC both pass. 0xFFFFFFFF fails on bit 1, and so does 0xFFFFFFFE.
    return (pc & 0xFFFFFF80u) == 0xFFFFFF80u && (pc & 2u) == 0;
}

// One physical frame as libdw unwound it.
struct RawFrame {
    uint32_t pc = 0;
    // Set when pc is the instruction being executed and not a return address; Describe then looks
    // up pc itself instead of pc - 1.
    bool activation = false;
    std::array<std::optional<uint32_t>, 16> r;
};

int CollectFrame(Dwfl_Frame* state, void* arg) {
    auto* out = static_cast<std::vector<RawFrame>*>(arg);
    RawFrame frame;
    Dwarf_Addr pc = 0;
    if (!dwfl_frame_pc(state, &pc, &frame.activation)) {
        return DWARF_CB_ABORT;
    }
    frame.pc = static_cast<uint32_t>(pc);
    for (unsigned i = 0; i < 16; ++i) {
        Dwarf_Word value = 0;
        // A register that the unwind rules cannot recover stays empty, which Unwind must tell
        // apart from a value of 0.
        if (dwfl_frame_reg(state, i, &value) == 0) {
            frame.r[i] = static_cast<uint32_t>(value);
        }
    }
    out->push_back(frame);
    // The unwinder's own bound is far above any real stack's depth.
    return out->size() >= 256 ? DWARF_CB_ABORT : DWARF_CB_OK;
}

}  // namespace

Unwinder::Unwinder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs in order to delete it.
Unwinder::~Unwinder() = default;

Result<std::unique_ptr<Unwinder>> Unwinder::Open(const std::filesystem::path& program,
                                                 bool mProfile) {
    auto impl = std::make_unique<Impl>();
    impl->mProfile = mProfile;
    impl->dwfl = dwfl_begin(&kOffline);
    if (impl->dwfl == nullptr) {
        return MakeError(Errc::kIo, fmt::format("libdw: {}", dwfl_errmsg(-1)));
    }
    const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return MakeError(Errc::kNotFound, FileError("open", program.string(), errno));
    }
    // libdw owns the descriptor from here on.
    impl->module = dwfl_report_elf(impl->dwfl, "program", program.c_str(), fd, 0, false);
    // libdw takes the descriptor over only on success, so this path closes it.
    if (impl->module == nullptr) {
        ::close(fd);
        return MakeError(Errc::kInput,
                         fmt::format("'{}': libdw: {}", program.string(), dwfl_errmsg(-1)));
    }
    dwfl_report_end(impl->dwfl, nullptr, nullptr);
    // This must follow the report: with no ELF handle given, libdw takes the architecture from the
    // reported module. The callbacks keep the raw Impl pointer, which stays valid because moving
    // the unique_ptr does not move the object.
    if (!dwfl_attach_state(impl->dwfl, nullptr, kThread, &kThreadCallbacks, impl.get())) {
        return MakeError(Errc::kInput, fmt::format("'{}': the unwinder cannot serve it: {}",
                                                   program.string(), dwfl_errmsg(-1)));
    }
    const int symbols = dwfl_module_getsymtab(impl->module);
    // Entry 0 of an ELF symbol table is the null symbol. A failed lookup returns -1, so the loop
    // does not run and the program opens without symbol names.
    for (int i = 1; i < symbols; ++i) {
        GElf_Sym sym;
        GElf_Addr address = 0;
        const char* name =
            dwfl_module_getsym_info(impl->module, i, &sym, &address, nullptr, nullptr, nullptr);
        // Functions, and objects that a wild pc may point into (a vector
        // table in the code), named as gdb names them.
        const int type = GELF_ST_TYPE(sym.st_info);
        if (name != nullptr && (type == STT_FUNC || type == STT_OBJECT) && name[0] != '$') {
            // A Thumb function's symbol value has bit 0 set; 0x08000101 is stored as 0x08000100,
            // to compare with pcs that have it cleared.
            impl->functions.push_back({static_cast<uint32_t>(sym.st_value & ~GElf_Addr{1}),
                                       static_cast<uint32_t>(sym.st_size), name});
        }
    }
    // SymbolAt searches by binary search and needs this order. It walks backwards, so of symbols
    // at one address it tries the one later in the symbol table first.
    std::stable_sort(
        impl->functions.begin(), impl->functions.end(),
        [](const FunctionSymbol& a, const FunctionSymbol& b) { return a.address < b.address; });
    return std::unique_ptr<Unwinder>(new Unwinder(std::move(impl)));
}

Backtrace Unwinder::Unwind(MemorySource& memory, const CoreRegisters& registers,
                           const StackPointers& stacks, size_t maxFrames) {
    Backtrace out;
    CoreRegisters start = registers;
    impl_->memory = &memory;
    impl_->reads = 0;
    impl_->linkFailed = false;
    // Each pass unwinds one stretch of code between exceptions, at most four in all, so damaged
    // stacks cannot chain exception frames without end.
    for (int segment = 0; segment < 4 && out.frames.size() < maxFrames; ++segment) {
        std::vector<RawFrame> raw;
        impl_->initial = &start;
        const int rc = dwfl_getthread_frames(impl_->dwfl, kThread, CollectFrame, &raw);
        std::optional<RawFrame> entry;
        std::optional<uint32_t> previousSp;
        std::optional<uint32_t> previousPc;
        for (const RawFrame& frame : raw) {
            if (impl_->mProfile && IsExcReturn(frame.pc)) {
                entry = frame;
                break;
            }
            // Recursion repeats the pc but moves sp, so both must match. A frame with an unknown
            // sp is not taken as a repeat.
            if (previousPc == frame.pc && previousSp && previousSp == frame.r[13]) {
                out.stopped = "previous frame identical to this frame (corrupt stack?)";
                break;
            }
            previousPc = frame.pc;
            previousSp = frame.r[13];
            for (Frame& f : Describe(frame.pc, frame.activation)) {
                if (out.frames.size() < maxFrames) {
                    out.frames.push_back(std::move(f));
                }
            }
            if (frame.pc == 0) {
                break;
            }
        }
        // A handler without CFI (written in assembly) stops the unwinder at
        // its first frame; entered from an exception, its lr still holds
        // EXC_RETURN and its sp the frame's stack, as gdb assumes too.
        if (!entry && impl_->mProfile && raw.size() == 1 && rc != 0 && IsExcReturn(start.r[14])) {
            // All registers count as known here, since they are the starting ones and not values
            // that libdw recovered.
            RawFrame at;
            at.pc = start.r[14];
            for (size_t i = 0; i < 16; ++i) {
                at.r[i] = start.r[i];
            }
            entry = at;
        }
        if (!entry) {
            if (out.stopped.empty() && rc != 0 && !raw.empty() && raw.back().pc != 0) {
                out.stopped = impl_->linkFailed
                                  ? std::string("the target's memory could not be read")
                                  : fmt::format("no unwind information past 0x{:08X} (libdw: {})",
                                                raw.back().pc, dwfl_errmsg(-1));
            }
            break;
        }
        // An exception frame: EXC_RETURN in place of a return address. The
        // bit the unwinder masks off as a return address's Thumb bit (ES on
        // ARMv8-M) is taken as set, unless EXC_RETURN came from lr itself.
        const uint32_t excReturn = entry->pc == start.r[14] ? entry->pc : entry->pc | 1u;
        // Bit 2 selects the stack that holds the frame: 0xFFFFFFFD has it set (PSP), 0xFFFFFFF9
        // and 0xFFFFFFF1 have it clear (MSP).
        const bool onPsp = (excReturn & 4u) != 0;
        // Handlers run on the main stack, so unwinding one recovers the main stack pointer at its
        // entry but says nothing of PSP, which must come from the caller.
        std::optional<uint32_t> sp = onPsp ? stacks.psp : entry->r[13];
        if (!onPsp && stacks.msp && !entry->r[13]) {
            sp = stacks.msp;
        }
        // The marker is added before the stack is read, so the backtrace shows the exception even
        // when its frame cannot be followed.
        Frame marker;
        marker.pc = excReturn;
        marker.exception = true;
        out.frames.push_back(marker);
        if (!sp) {
            out.stopped = onPsp ? "the exception frame is on the process stack, and the dump "
                                  "has no PSP (give psp with the registers: OpenOCD's and "
                                  "pyOCD's register lists have it, QEMU's gdbstub has not)"
                                : "the exception frame's stack pointer is unknown";
            break;
        }
        // With bit 5 clear, ten extra words are taken to lie below the stacked r0: sp 0x20001000
        // gives a frame at 0x20001028.
        const uint32_t frameAt = *sp + ((excReturn & (1u << 5)) == 0 ? 0x28u : 0u);
        std::array<uint8_t, 32> words{};
        auto read = memory.Read(frameAt, words);
        if (!read || *read != words.size()) {
            out.stopped =
                fmt::format("the exception frame at 0x{:08X} is not in the dump", frameAt);
            break;
        }
        CoreRegisters before;
        // The eight words read hold no r4 to r11, so these come from the handler's unwound state,
        // with 0 for one that is unknown.
        for (size_t i = 4; i < 12; ++i) {
            before.r[i] = entry->r[i].value_or(0);
        }
        // The order in which the CPU stacks them, lowest address first: pc is word 6, at offset
        // 24, and xPSR follows at 28.
        static constexpr std::array<size_t, 7> kStacked = {0, 1, 2, 3, 12, 14, 15};
        for (size_t i = 0; i < kStacked.size(); ++i) {
            before.r[kStacked[i]] = LE_Word(words.data() + 4 * i);
        }
        before.psr = LE_Word(words.data() + 28);
        // Bit 4 clear means a frame with floating-point state: 0x20 bytes, then S0 to S15 (0x40),
        // FPSCR and a reserved word (8), 0x68 in all.
        const uint32_t size = (excReturn & (1u << 4)) == 0 ? 0x68u : 0x20u;
        // Bit 9 of the stacked xPSR tells that the CPU skipped a word to align the stack to 8
        // bytes. A basic frame at 0x20001000 gives sp 0x20001020, or 0x20001024 with that word.
        before.r[13] = frameAt + size + ((before.psr & (1u << 9)) != 0 ? 4u : 0u);
        // Only the first exception met, the innermost, is recorded; outer ones show as marker
        // frames.
        if (!out.exception) {
            out.exception = ExceptionEntry{excReturn, frameAt, before};
        }
        start = before;
    }
    // Both pointers refer to objects that end with this call or belong to its caller, and
    // MemoryRead refuses to read while memory is null.
    impl_->memory = nullptr;
    impl_->initial = nullptr;
    return out;
}

}  // namespace velto::fault
