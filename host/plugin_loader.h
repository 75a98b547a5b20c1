// SPDX-License-Identifier: Apache-2.0
// Loads the awareness plug-in (libVeltoPlugin.so) and checks its interface:
// the four exports, its interface version and a function table of 11
// entries, none of them missing.
#ifndef VELTO_HOST_PLUGIN_LOADER_H
#define VELTO_HOST_PLUGIN_LOADER_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "host/result.h"
#include "plugin/velto_abi.h"

namespace velto {

inline constexpr const char* PLUGIN_FILE_NAME = "libVeltoPlugin.so";

class Plugin {
  public:
    static Result<Plugin> Load(const std::filesystem::path& path);

    Plugin(Plugin&&) noexcept;
    Plugin& operator=(Plugin&&) noexcept;
    ~Plugin();

    uint32_t Version() const { return version_; }
    const std::string& Name() const { return name_; }
    const std::filesystem::path& Path() const { return path_; }

    void SetApi(const DEBUGGER_API& api) const { setApi_(&api); }
    const PLUGIN_API& Entries() const { return entries_; }

  private:
    Plugin() = default;

    void* handle_ = nullptr;
    std::filesystem::path path_;
    PLUGIN_SET_API_FN setApi_ = nullptr;
    PLUGIN_API entries_{};
    uint32_t version_ = 0;
    std::string name_;
};

// Where the plug-in is looked for by default: next to the running program,
// then in ../lib beside it (an installed layout).
std::vector<std::filesystem::path> DefaultPluginPaths();

// The given path, else the first default path that exists.
Result<std::filesystem::path> FindPlugin(const std::optional<std::filesystem::path>& given);

}  // namespace velto

#endif
