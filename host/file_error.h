// SPDX-License-Identifier: Apache-2.0
// The one wording of a file operation that failed: "cannot WHAT 'PATH':
// REASON", with the reason the system gave (an errno value or a
// std::error_code; a reason of 0 is left out), and the one way to write a
// whole file.
#ifndef VELTO_HOST_FILE_ERROR_H
#define VELTO_HOST_FILE_ERROR_H

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

#include "host/result.h"

namespace velto {

inline std::string FileError(std::string_view what, std::string_view path, int error) {
    std::string text = "cannot " + std::string(what) + " '" + std::string(path) + "'";
    if (error != 0) {
        text += ": ";
        text += std::strerror(error);
    }
    return text;
}

inline std::string FileError(std::string_view what, std::string_view path,
                             const std::error_code& ec) {
    return FileError(what, path, 0) + (ec ? ": " + ec.message() : std::string());
}

// Writes bytes to path, replacing what it held; the error names the
// system's reason.
inline Status WriteFile(const std::string& path, std::string_view bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return MakeError(Errc::kIo, FileError("write", path, errno));
    }
    errno = 0;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int error = written ? 0 : errno;
    // What stayed in the buffer is written by the close (a full disk then).
    const bool closed = std::fclose(f) == 0;
    if (closed && written) {
        return {};
    }
    if (error == 0) {
        error = errno;
    }
    return MakeError(Errc::kIo, FileError("write", path, error));
}

}  // namespace velto

#endif
