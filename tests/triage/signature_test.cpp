// SPDX-License-Identifier: Apache-2.0
// The signature rule: whose frames count, which frames it takes, and that
// no text from a dump can imitate its separators.
#include <gtest/gtest.h>

#include "host/triage/signature.h"

namespace {

using velto::fault::Frame;
using velto::triage::FrameOwner;

// The default path makes a frame count as application code unless its name says otherwise. Tests
// pass an empty file for a function without source information, or a path that decides the owner
// by itself.
Frame Fn(const std::string& function, const std::string& file = "app/main.c") {
    Frame frame;
    frame.function = function;
    frame.file = file;
    return frame;
}

// Builds a crash with a fixed fault, so signatures differ only by task name and backtrace. The
// name is set both in the fault and in the single task entry, which is marked current and holds
// the frames.
velto::report::CrashReport Report(const std::string& task, std::vector<Frame> backtrace) {
    velto::report::CrashReport report;
    report.fault.decoded.present = true;
    report.fault.decoded.kind = "HardFault";
    report.fault.decoded.escalatedFrom = "BusFault";
    report.fault.decoded.reasons = {"precise data bus error"};
    report.fault.task = task;
    velto::report::TaskReport entry;
    entry.task.current = true;
    entry.task.name = task;
    entry.backtrace = std::move(backtrace);
    report.tasks.push_back(std::move(entry));
    return report;
}

TEST(TriageSignature, OwnerOfFrames) {
    // Either the name or the file can decide: SysTick_Handler and helper are kernel code by their
    // paths alone, fmt_pad is library code by its path. The last two cases are near misses:
    // "memset_app" only begins like a library function, and "_start_r2" has "_r" but does not end
    // in it.
    const struct {
        Frame frame;
        FrameOwner owner;
    } cases[] = {
        {Fn("app_step"), FrameOwner::kApplication},
        {Fn("OS_Delay"), FrameOwner::kKernel},
        {Fn("OS__CheckStack"), FrameOwner::kKernel},
        {Fn("SysTick_Handler", "port/cortexm/port_cm.c"), FrameOwner::kKernel},
        {Fn("helper", "/src/kernel/os_kernel.c"), FrameOwner::kKernel},
        {Fn("memset", ""), FrameOwner::kLibrary},
        {Fn("__aeabi_idiv", ""), FrameOwner::kLibrary},
        {Fn("__udivsi3", ""), FrameOwner::kLibrary},
        {Fn("_vfprintf_r", ""), FrameOwner::kLibrary},
        {Fn("fmt_pad", "/build/newlib/libc/stdio/vfprintf.c"), FrameOwner::kLibrary},
        {Fn("memset_app"), FrameOwner::kApplication},
        {Fn("_start_r2"), FrameOwner::kApplication},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velto::triage::OwnerOf(c.frame), c.owner) << *c.frame.function;
    }
}

TEST(TriageSignature, TakesTheTopApplicationFrames) {
    Frame exception;
    exception.exception = true;
    Frame unknown;
    const std::vector<Frame> backtrace = {Fn("memcpy", ""), Fn("OS_Error"), Fn("leaf"),
                                          exception,        unknown,        Fn("mid"),
                                          Fn("top"),        Fn("outer")};
    // memcpy and OS_Error are passed over as library and kernel code, and the exception frame is
    // no function at all. The next three are taken, so "top" and "outer" are cut off.
    EXPECT_EQ(velto::triage::SignatureFrames(backtrace),
              (std::vector<std::string>{"leaf", "??", "mid"}));
    // Only kernel code: its own frames, not none.
    EXPECT_EQ(velto::triage::SignatureFrames({Fn("OS_Error"), Fn("OS__Tick")}),
              (std::vector<std::string>{"OS_Error", "OS__Tick"}));

    // The text is the fault with its cause and reason, then the task, then the frames from the
    // innermost outwards.
    const auto signature = velto::triage::SignatureOf(Report("Main", backtrace));
    EXPECT_EQ(signature.text,
              "HardFault<BusFault: precise data bus error | Main | leaf < ?? < mid");
    // The group follows from the text alone, so equal signatures fall into one group in separate
    // runs.
    EXPECT_EQ(signature.group, velto::triage::GroupOf(signature.text));
    EXPECT_EQ(signature.group.size(), 17u);
}

TEST(TriageSignature, DumpTextCannotImitateSeparators) {
    // A task named to look like another task's frames must not share its
    // signature, and control bytes never reach it raw.
    const auto forged = velto::triage::SignatureOf(Report("Main | leaf < mid", {Fn("top")}));
    const auto real =
        velto::triage::SignatureOf(Report("Main", {Fn("leaf"), Fn("mid"), Fn("top")}));
    EXPECT_NE(forged.text, real.text);
    // Even unescaped, the two texts would differ in their last separator. This check is the one
    // that shows the name's own " | " does not come through as written.
    EXPECT_EQ(forged.text.find("Main | leaf"), std::string::npos) << forged.text;
    const auto controls = velto::triage::SignatureOf(Report("T\x1b[2J\n", {Fn("top")}));
    // Signatures are printed and kept one to a line, so a raw escape or newline would upset both.
    EXPECT_EQ(controls.text.find('\x1b'), std::string::npos);
    EXPECT_EQ(controls.text.find('\n'), std::string::npos);
}

}  // namespace
