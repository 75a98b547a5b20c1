// SPDX-License-Identifier: Apache-2.0
// The proxy's thread provider served by the awareness plug-in: the program's
// symbols from its ELF file, target memory through the session's cache,
// and the plug-in's task window and thread queries on each refresh.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "host/dwarf_symbols.h"
#include "host/elf_file.h"
#include "host/input/input.h"
#include "host/kernel_model.h"
#include "host/plugin_driver.h"
#include "host/proxy/thread_provider.h"
#include "host/result.h"
#include "host/task_check.h"

namespace velto::proxy {

class PluginKernel {
  public:
    // The program and the plug-in of an input (host/input), whether or not
    // the program has a Velto kernel.
    static std::shared_ptr<PluginKernel> Of(std::shared_ptr<const input::Input> input);

    const ElfFile& Elf() const { return input_->ProgramElf(); }
    const SymbolSource& Symbols() const { return input_->Symbols(); }
    const std::shared_ptr<const Plugin>& Loaded() const { return input_->LoadedPlugin(); }
    const ProgramLayout& Layout() const { return input_->Layout(); }
    const KernelModel& Model() const { return input_->Kernel(); }

  private:
    explicit PluginKernel(std::shared_ptr<const input::Input> input) : input_(std::move(input)) {}

    std::shared_ptr<const input::Input> input_;
};

struct ProviderOptions {
    // Measure each task's stack use at every walk (whole stacks are read)
    // and show it in the thread's text.
    bool stackUse = false;
    // Serving a crash dump: its task list is final, and an empty one is
    // worth a warning (a live target may not have started its kernel yet).
    bool dump = false;
    // The memory served, as the plausibility checks name it in messages.
    std::string input = "the target's memory";
};

// Providers for the proxy's sessions, each attaching the plug-in afresh;
// what the plug-in prints goes to diagnostics. The plug-in keeps one state
// per process, so at most one provider may exist at a time, which the
// proxy's one-client-at-a-time service keeps.
ProviderFactory PluginFactory(std::shared_ptr<PluginKernel> kernel, ProviderOptions options = {},
                              DiagnosticSink diagnostics = PrintToStderr);

}  // namespace velto::proxy
