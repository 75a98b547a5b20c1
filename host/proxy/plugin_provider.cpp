#include "host/proxy/plugin_provider.h"

#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "host/gdb/codec.h"
#include "host/host_session.h"
#include "host/target.h"

namespace velto::proxy {
namespace {

// Column numbers of the task window.
constexpr std::size_t kPriorityColumn = 2;
constexpr std::size_t kStatusColumn = 3;
constexpr std::size_t kStackColumn = 5;
constexpr std::size_t kIdColumn = 6;

// The host toolkit's memory interface over the session's (cached) link.
class LinkMemory final : public velto::MemorySource {
  public:
    explicit LinkMemory(gdb::MemorySource& link) : link_(link) {}
    size_t Read(uint32_t address, std::span<uint8_t> out) override {
        auto n = link_.Read(address, out);
        if (!n) {
            lastError_ = n.error().message;
            return 0;
        }
        return *n;
    }
    std::string TakeError() { return std::exchange(lastError_, {}); }

  private:
    gdb::MemorySource& link_;
    std::string lastError_;
};

class LiveTarget final : public velto::Target {
  public:
    LiveTarget(const SymbolSource& symbols, gdb::MemorySource& link)
        : symbols_(symbols), memory_(link) {}
    const SymbolSource& Symbols() const override { return symbols_; }
    velto::MemorySource& Memory() override { return memory_; }
    TaskWindow& Window() override { return window_; }
    LinkMemory& Link() { return memory_; }

  private:
    const SymbolSource& symbols_;
    LinkMemory memory_;
    TaskWindow window_;
};

class PluginProvider final : public ThreadProvider {
  public:
    PluginProvider(std::shared_ptr<PluginKernel> kernel, gdb::MemorySource& link)
        : kernel_(std::move(kernel)), target_(kernel_->Symbols(), link), host_(target_) {
        kernel_->Loaded().SetApi(host_.Api());
        const PLUGIN_API& api = kernel_->Loaded().Entries();
        api.RTOS_Init();
    }

    // The plug-in owns the records of its last snapshot until the next walk
    // or reset: reset it while its host table is still served.
    ~PluginProvider() override { kernel_->Loaded().Entries().RTOS_Init(); }

    gdb::Result<TaskList> Refresh() override {
        const PLUGIN_API& api = kernel_->Loaded().Entries();
        target_.Link().TakeError();
        // Attach again at every stop: a session that began at reset saw
        // the kernel's variables before the start-up code set them (its
        // version among them, which chooses the frame layouts).
        api.RTOS_Attach();
        api.RTOS_OnStateChange(0);
        TaskList list;
        int n = api.RTOS_GetNumThreads();
        const auto& rows = target_.Window().Rows();
        for (int i = 0; i < n; ++i) {
            THREAD_INFO info{};
            if (api.RTOS_GetThreadInfo(i, &info) != 0)
                continue;
            TaskThread t;
            t.id = info.id;
            t.name.assign(info.name, strnlen(info.name, sizeof info.name));
            // The window row of the same task (rows follow the snapshot).
            if (static_cast<std::size_t>(i) < rows.size()) {
                const auto& cells = rows[static_cast<std::size_t>(i)].cells;
                auto cell = [&](std::size_t c) { return c < cells.size() ? cells[c] : ""; };
                if (cell(kIdColumn) == Upper(t.id)) {
                    t.status = cell(kStatusColumn);
                    t.priority = cell(kPriorityColumn);
                    t.stack = cell(kStackColumn);
                }
            }
            list.tasks.push_back(std::move(t));
        }
        list.current = api.RTOS_GetCurrentThreadId();
        if (std::string error = target_.Link().TakeError(); !error.empty())
            return gdb::MakeError(gdb::Errc::kIo, "target memory: " + error);
        return list;
    }

    gdb::Result<std::vector<std::optional<uint32_t>>> Registers(
        uint32_t taskId, std::span<const std::string> names) override {
        std::vector<std::optional<uint32_t>> out(names.size());
        if (names.empty())
            return out;
        std::string list;
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (i != 0)
                list += ',';
            list += names[i];
        }
        std::vector<uint32_t> values(names.size());
        std::vector<uint8_t> status(names.size(), 0xFF);
        const PLUGIN_API& api = kernel_->Loaded().Entries();
        int r = api.RTOS_GetThreadRegs(taskId, nullptr, values.data(), status.data(), list.c_str(),
                                       static_cast<int>(names.size()));
        if (r != 0) {
            return gdb::MakeError(gdb::Errc::kTargetError, "the task's saved frame cannot be read");
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (status[i] == 0)
                out[i] = values[i];
        }
        return out;
    }

  private:
    static std::string Upper(uint32_t id) {
        std::string s = gdb::HexU32(id);
        for (char& c : s) {
            if (c >= 'a' && c <= 'f')
                c = static_cast<char>(c - 'a' + 'A');
        }
        return s;
    }

    std::shared_ptr<PluginKernel> kernel_;
    LiveTarget target_;
    HostSession host_;
};

}  // namespace

velto::Result<std::shared_ptr<PluginKernel>> PluginKernel::Open(
    const std::filesystem::path& elfPath, const std::optional<std::filesystem::path>& pluginPath) {
    auto elf = ElfFile::Open(elfPath);
    if (!elf)
        return elf.error();
    auto symbols = DwarfSymbols::Load(*elf);
    if (!symbols)
        return symbols.error();
    if (!(*symbols)->Global("OS_Global") && !(*symbols)->Global("OS_pTask")) {
        return velto::MakeError(fmt::format(
            "'{}' has no Velto kernel (neither OS_Global nor OS_pTask)", elfPath.string()));
    }
    auto path = FindPlugin(pluginPath);
    if (!path)
        return path.error();
    auto plugin = Plugin::Load(*path);
    if (!plugin)
        return plugin.error();
    return std::shared_ptr<PluginKernel>(
        new PluginKernel(std::move(*elf), std::move(*symbols), std::move(*plugin)));
}

ProviderFactory PluginFactory(std::shared_ptr<PluginKernel> kernel) {
    return [self = std::move(kernel)](
               gdb::MemorySource& link) -> gdb::Result<std::unique_ptr<ThreadProvider>> {
        return std::unique_ptr<ThreadProvider>(new PluginProvider(self, link));
    };
}

}  // namespace velto::proxy
