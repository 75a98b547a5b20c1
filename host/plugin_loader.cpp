// SPDX-License-Identifier: Apache-2.0
#include "host/plugin_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <utility>

namespace velto {

// Finds the plug-in's shared library, maps it with dlopen and hands out a Plugin only once its
// exports, interface version and function table have passed their checks. FindPlugin settles the
// path, Plugin::Load opens it and fills the fields, and the Plugin then owns the dlopen handle
// until it is destroyed or assigned over. Moving leaves a null handle behind, so one dlclose
// answers each successful dlopen. Failures come back as kPlugin errors whose message names the
// path or the places tried.
Plugin::Plugin(Plugin&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      setApi_(other.setApi_),
      entries_(other.entries_),
      version_(other.version_),
      name_(std::move(other.name_)) {}

Plugin& Plugin::operator=(Plugin&& other) noexcept {
    // Without this test a self-move would close the library and then keep its stale handle.
    if (this != &other) {
        if (handle_ != nullptr) {
            dlclose(handle_);
        }
        handle_ = std::exchange(other.handle_, nullptr);
        path_ = std::move(other.path_);
        setApi_ = other.setApi_;
        entries_ = other.entries_;
        version_ = other.version_;
        name_ = std::move(other.name_);
    }
    return *this;
}

Plugin::~Plugin() {
    if (handle_ != nullptr) {
        dlclose(handle_);
    }
}

Result<Plugin> Plugin::Load(const std::filesystem::path& path) {
    const std::string where = "plug-in '" + path.string() + "'";
    // dlopen searches the library path for a bare name; always pass a path.
    const std::filesystem::path file = path.has_parent_path() ? path : "." / path;
    // Owns the handle as soon as dlopen returns it: each early return below closes the library
    // through the destructor, which skips a null handle.
    Plugin plugin;
    plugin.path_ = path;
    // RTLD_NODELETE: the plug-in keeps thread-local storage; leaving it mapped
    // after dlclose keeps threads that used it, and sanitizer runtimes that
    // walk thread memory at exit, away from unmapped pages.
    plugin.handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (plugin.handle_ == nullptr) {
        // dlerror may return null, which must not be appended to a std::string.
        const char* reason = dlerror();
        return MakeError(Errc::kPlugin,
                         "cannot load " + where + ": " + (reason != nullptr ? reason : "unknown"));
    }
    auto* setApi = reinterpret_cast<PLUGIN_SET_API_FN>(dlsym(plugin.handle_, "PLUGIN_SetAPI"));
    auto* getApi = reinterpret_cast<PLUGIN_GET_API_FN>(dlsym(plugin.handle_, "PLUGIN_GetAPI"));
    auto* getVersion =
        reinterpret_cast<PLUGIN_GET_VERSION_FN>(dlsym(plugin.handle_, "PLUGIN_GetVersion"));
    auto* getName = reinterpret_cast<PLUGIN_GET_NAME_FN>(dlsym(plugin.handle_, "PLUGIN_GetName"));
    // dlsym gives null for a missing export, so all four are checked before the first of them is
    // called.
    if (setApi == nullptr || getApi == nullptr || getVersion == nullptr || getName == nullptr) {
        return MakeError(Errc::kPlugin,
                         where +
                             " lacks one of PLUGIN_SetAPI, PLUGIN_GetAPI, PLUGIN_GetVersion, "
                             "PLUGIN_GetName");
    }
    plugin.setApi_ = setApi;
    // Checked before PLUGIN_GetAPI, so a plug-in of another interface version is never asked to
    // fill entries_.
    if (getVersion(&plugin.version_) != 0 || plugin.version_ != 1) {
        return MakeError(Errc::kPlugin, where + " has interface version " +
                                            std::to_string(plugin.version_) + ", expected 1");
    }
    // The name is optional: on a non-zero result name_ stays empty and loading goes on. The zeroed
    // array ends the string as long as the plug-in writes fewer than 64 bytes.
    std::array<char, 64> name{};
    if (getName(name.data(), name.size()) == 0) {
        plugin.name_ = name.data();
    }
    if (getApi(&plugin.entries_, PLUGIN_API_COUNT) != 0 ||
        plugin.entries_.count != PLUGIN_API_COUNT) {
        return MakeError(Errc::kPlugin, where + " does not offer a function table of " +
                                            std::to_string(PLUGIN_API_COUNT) + " entries");
    }
    // The entries have different function types, so the table is copied into plain pointers for
    // one null check. It starts 8 bytes into PLUGIN_API: with 11 entries of 8 bytes, bytes 8 to 95
    // are copied.
    void* slots[PLUGIN_API_COUNT];
    std::memcpy(slots, reinterpret_cast<const char*>(&plugin.entries_) + 8, sizeof slots);
    for (void* slot : slots) {
        if (slot == nullptr) {
            return MakeError(Errc::kPlugin, where + " has an empty entry in its function table");
        }
    }
    return plugin;
}

std::vector<std::filesystem::path> DefaultPluginPaths() {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
        return {PLUGIN_FILE_NAME};
    }
    const std::filesystem::path dir = exe.parent_path();
    // For a program at /opt/velto/bin/velto these are /opt/velto/bin/libVeltoPlugin.so and, with
    // the ".." folded away, /opt/velto/lib/libVeltoPlugin.so.
    return {dir / PLUGIN_FILE_NAME, (dir / ".." / "lib" / PLUGIN_FILE_NAME).lexically_normal()};
}

Result<std::filesystem::path> FindPlugin(const std::optional<std::filesystem::path>& given) {
    // A given path is final: when it is unusable the caller gets an error, never one of the
    // default plug-ins instead.
    if (given) {
        std::error_code ec;
        if (!std::filesystem::exists(*given, ec)) {
            return MakeError(Errc::kPlugin, "plug-in '" + given->string() + "' does not exist");
        }
        // dlopen would block on a FIFO and read a device without end.
        if (!std::filesystem::is_regular_file(*given, ec)) {
            return MakeError(Errc::kPlugin,
                             "plug-in '" + given->string() + "' is not a regular file");
        }
        return *given;
    }
    const auto paths = DefaultPluginPaths();
    for (const auto& path : paths) {
        std::error_code ec;
        if (std::filesystem::exists(path, ec)) {
            return path;
        }
    }
    std::string tried;
    for (const auto& path : paths) {
        tried += (tried.empty() ? "" : ", ") + path.string();
    }
    return MakeError(Errc::kPlugin, std::string("cannot find ") + PLUGIN_FILE_NAME +
                                        " (looked at " + tried + "); give it with --plugin");
}

}  // namespace velto
