// SPDX-License-Identifier: Apache-2.0
// Loads the built plug-in library the way a debugger host does: by file name,
// reaching it only through its four exported functions (dlopen/dlsym on Linux,
// LoadLibrary/GetProcAddress on Windows).
#ifndef VELTO_TESTS_SUPPORT_LOADER_H
#define VELTO_TESTS_SUPPORT_LOADER_H

#include <memory>
#include <string>

#include "plugin/velto_abi.h"

namespace loader {

// Path of the shared library under test: $VELTO_PLUGIN_LIBRARY when set, else
// the library of this build.
std::string PluginPath();

class Plugin {
  public:
    // Loads the library at path. With freshCopy the file is first copied to a
    // new temporary file, so the process gets an instance of its own with the
    // plug-in state zero, as after the host's first load. Returns null and
    // fills *error when the library or one of the exports is missing.
    static std::unique_ptr<Plugin> Load(const std::string& path, bool freshCopy,
                                        std::string* error);
    ~Plugin();
    Plugin(const Plugin&) = delete;
    Plugin& operator=(const Plugin&) = delete;

    // Any symbol of the library by name, null when it is not exported.
    void* Symbol(const char* name) const;

    PLUGIN_SET_API_FN SetAPI = nullptr;
    PLUGIN_GET_API_FN GetAPI = nullptr;
    PLUGIN_GET_VERSION_FN GetVersion = nullptr;
    PLUGIN_GET_NAME_FN GetName = nullptr;

  private:
    Plugin() = default;
    void* handle_ = nullptr;
    std::string tempPath_;  // the copy, removed on unload
};

// A fresh instance of the library under test; fails the current test (and
// returns null) when it cannot be loaded.
std::unique_ptr<Plugin> LoadFresh();

// Text written to standard output with Windows line ends made "\n" again, so
// that texts are compared exactly on every platform.
std::string NormalizeLineEnds(std::string text);

}  // namespace loader

#endif
