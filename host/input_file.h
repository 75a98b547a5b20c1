// A file the user named as input (a program, a RAM image, a core file),
// opened for reading. Only regular files are accepted: a device such as
// /dev/zero never ends, a FIFO blocks until someone writes to it, and
// neither has a size to check before reading. The size is known before
// anything is read, so callers can refuse a file before they pay for it.
#ifndef VELTO_HOST_INPUT_FILE_H
#define VELTO_HOST_INPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "host/result.h"

namespace velto {

class InputFile {
  public:
    // Errors name the file: missing, unreadable, or not a regular file
    // (saying what it is instead). Never blocks, whatever path names.
    static Result<InputFile> Open(const std::filesystem::path& path);

    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&& other) noexcept;
    ~InputFile();

    const std::string& Name() const { return name_; }
    uint64_t Size() const { return size_; }

    // Fills out with the bytes at offset; an error when the file holds
    // fewer (it shrank since it was opened) or cannot be read.
    Status ReadAt(uint64_t offset, std::span<std::byte> out) const;

  private:
    InputFile(std::string name, int fd, uint64_t size)
        : name_(std::move(name)), fd_(fd), size_(size) {}

    std::string name_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

}  // namespace velto

#endif
