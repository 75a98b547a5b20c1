// SPDX-License-Identifier: Apache-2.0
#include "tests/support/loader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace loader {
namespace {

#if defined(_WIN32)
// Loads the plug-in library through the platform's loader and hands its exports to tests as typed
// function pointers. Two sets of the same small helpers, one per platform, let the rest be written
// once. Load optionally copies the file, opens it and looks up the exports; the Plugin it returns
// owns both handle and copy, and its destructor gives them up. LoadFresh is the way in for tests
// and turns a load error into a test failure.
void* Open(const std::string& path, std::string* error) {
    HMODULE module = LoadLibraryA(path.c_str());
    if (module == nullptr) {
        *error = "LoadLibrary(" + path + ") failed, error " + std::to_string(GetLastError());
    }
    return reinterpret_cast<void*>(module);
}
void* Find(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void Close(void* handle) {
    FreeLibrary(static_cast<HMODULE>(handle));
}
unsigned long ProcessId() {
    return GetCurrentProcessId();
}
constexpr const char* kSuffix = ".dll";
#else
// RTLD_NOW makes an unresolved function fail here, with a message, instead of at its first call.
void* Open(const std::string& path, std::string* error) {
    // Stays mapped after dlclose (thread-local storage of the plug-in; see
    // host/plugin_loader.cpp). Fresh copies are separate files, so each still
    // starts with zeroed state.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle == nullptr) {
        *error = dlerror();
    }
    return handle;
}
void* Find(void* handle, const char* name) {
    return dlsym(handle, name);
}
void Close(void* handle) {
    dlclose(handle);
}
unsigned long ProcessId() {
    return static_cast<unsigned long>(getpid());
}
constexpr const char* kSuffix = ".so";
#endif

template <typename F>
F As(void* symbol) {
    // A null symbol stays null, which the check of the exports in Load depends on.
    return reinterpret_cast<F>(symbol);
}

}  // namespace

std::string PluginPath() {
    // A variable that is set but empty counts as unset.
    if (const char* path = std::getenv("VELTO_PLUGIN_LIBRARY"); path != nullptr && *path != '\0') {
        return path;
    }
    return VELTO_PLUGIN_PATH;
}

std::unique_ptr<Plugin> Plugin::Load(const std::string& path, bool freshCopy, std::string* error) {
    std::unique_ptr<Plugin> plugin(new Plugin());
    std::string loadPath = path;
    if (freshCopy) {
        // Process id and serial together keep names apart between parallel test processes and
        // between loads in one process: process 4711 ends its first two names in 4711-0 and
        // 4711-1.
        static std::atomic<unsigned> serial{0};
        namespace fs = std::filesystem;
        std::error_code ec;
        const fs::path copy =
            fs::temp_directory_path(ec) / ("velto-plugin-" + std::to_string(ProcessId()) + "-" +
                                           std::to_string(serial++) + kSuffix);
        // ec is tested first because it may already hold an error from finding the temporary
        // directory.
        if (ec || !fs::copy_file(path, copy, fs::copy_options::overwrite_existing, ec)) {
            *error = "cannot copy " + path + " to " + copy.string() + ": " + ec.message();
            return nullptr;
        }
        // Recorded before the library is opened, so the destructor removes the copy even when a
        // later step fails.
        plugin->tempPath_ = copy.string();
        loadPath = plugin->tempPath_;
    }
    plugin->handle_ = Open(loadPath, error);
    if (plugin->handle_ == nullptr) {
        return nullptr;
    }
    plugin->SetAPI = As<PLUGIN_SET_API_FN>(plugin->Symbol("PLUGIN_SetAPI"));
    plugin->GetAPI = As<PLUGIN_GET_API_FN>(plugin->Symbol("PLUGIN_GetAPI"));
    plugin->GetVersion = As<PLUGIN_GET_VERSION_FN>(plugin->Symbol("PLUGIN_GetVersion"));
    plugin->GetName = As<PLUGIN_GET_NAME_FN>(plugin->Symbol("PLUGIN_GetName"));
    if (!plugin->SetAPI || !plugin->GetAPI || !plugin->GetVersion || !plugin->GetName) {
        *error = loadPath + " lacks one of the four exports";
        // Dropping the half-filled plugin closes the library and deletes its copy.
        return nullptr;
    }
    return plugin;
}

Plugin::~Plugin() {
    if (handle_ != nullptr) {
        // The library is closed before its file is removed, since Windows does not delete a loaded
        // DLL.
        Close(handle_);
    }
    if (!tempPath_.empty()) {
        std::error_code ec;
        // The error_code form does not throw on a failed removal; the result is ignored.
        std::filesystem::remove(tempPath_, ec);
    }
}

void* Plugin::Symbol(const char* name) const {
    return Find(handle_, name);
}

std::unique_ptr<Plugin> LoadFresh() {
    std::string error;
    std::unique_ptr<Plugin> plugin = Plugin::Load(PluginPath(), true, &error);
    if (plugin == nullptr) {
        ADD_FAILURE() << "cannot load the plug-in: " << error;
    }
    return plugin;
}

std::string NormalizeLineEnds(std::string text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Only a carriage return directly before a newline is dropped; a lone one stays, and two
        // before a newline leave one.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace loader
