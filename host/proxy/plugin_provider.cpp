#include "host/proxy/plugin_provider.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "host/target.h"

namespace velto::proxy {
namespace {

class PluginProvider final : public ThreadProvider {
  public:
    PluginProvider(std::shared_ptr<PluginKernel> kernel, MemorySource& link,
                   const DiagnosticSink& diagnostics)
        : kernel_(std::move(kernel)),
          target_(kernel_->Symbols(), link),
          driver_(kernel_->Loaded(), target_, diagnostics) {}

    Result<TaskList> Refresh() override {
        // Attach again at every stop: a session that began at reset saw
        // the kernel's variables before the start-up code set them (its
        // version among them, which chooses the frame layouts). A failed
        // attach leaves an empty list, as the plug-in reports it.
        if (auto attached = driver_.Attach(); !attached && attached.error().code != Errc::kPlugin) {
            return attached.error();
        }
        auto snapshot = driver_.Refresh();
        if (!snapshot) {
            return snapshot.error();
        }
        TaskList list;
        for (size_t i = 0; i < snapshot->threads.size(); ++i) {
            const ThreadEntry& thread = snapshot->threads[i];
            TaskThread t;
            t.id = thread.id;
            t.name = thread.name;
            // The window row of the same task (rows follow the snapshot).
            if (i < snapshot->tasks.size() && snapshot->tasks[i].id == thread.id) {
                const TaskView& row = snapshot->tasks[i];
                t.status = row.status;
                t.priority = row.priorityText;
                t.stack = row.stackText;
            }
            list.tasks.push_back(std::move(t));
        }
        list.current = snapshot->currentId;
        return list;
    }

    Result<std::vector<std::optional<uint32_t>>> Registers(
        uint32_t taskId, std::span<const std::string> names) override {
        auto saved = driver_.Registers(taskId, names);
        if (!saved) {
            if (saved.error().code == Errc::kNotFound) {
                return MakeError(Errc::kTargetError, "the task's saved frame cannot be read");
            }
            return saved.error();
        }
        std::vector<std::optional<uint32_t>> out(names.size());
        for (size_t i = 0; i < names.size() && i < saved->size(); ++i) {
            out[i] = (*saved)[i].value;
        }
        return out;
    }

  private:
    std::shared_ptr<PluginKernel> kernel_;
    TargetRef target_;
    PluginDriver driver_;
};

}  // namespace

Result<std::shared_ptr<PluginKernel>> PluginKernel::Open(
    const std::filesystem::path& elfPath, const std::optional<std::filesystem::path>& pluginPath) {
    auto elf = ElfFile::Open(elfPath);
    if (!elf)
        return elf.error();
    auto symbols = DwarfSymbols::Load(*elf);
    if (!symbols)
        return symbols.error();
    // A program without the kernel is opened too: the caller decides
    // whether to serve it without tasks.
    auto plugin = PluginDriver::LoadPlugin(pluginPath);
    if (!plugin)
        return plugin.error();
    return std::shared_ptr<PluginKernel>(
        new PluginKernel(std::move(*elf), std::move(*symbols), std::move(*plugin)));
}

ProviderFactory PluginFactory(std::shared_ptr<PluginKernel> kernel, DiagnosticSink diagnostics) {
    return [self = std::move(kernel), diagnostics = std::move(diagnostics)](
               MemorySource& link) -> Result<std::unique_ptr<ThreadProvider>> {
        return std::unique_ptr<ThreadProvider>(new PluginProvider(self, link, diagnostics));
    };
}

}  // namespace velto::proxy
