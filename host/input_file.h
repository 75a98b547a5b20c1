// SPDX-License-Identifier: Apache-2.0
// A file the user named as input (a program, a RAM image, a core file),
// opened for reading. Only regular files are accepted: a device such as
// /dev/zero never ends, a FIFO blocks until someone writes to it, and
// neither has a size to check before reading. The size is known before
// anything is read, so callers can refuse a file before they pay for it, and
// large files (RAM images, core files) are read where they are needed, never
// whole.
#ifndef VELTO_HOST_INPUT_FILE_H
#define VELTO_HOST_INPUT_FILE_H

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
    // The open descriptor, for libraries that read the file themselves.
    int Descriptor() const { return fd_; }

    // Fills out with the bytes at offset; an error when the file holds
    // fewer (it shrank since it was opened) or cannot be read.
    Status ReadAt(uint64_t offset, std::span<std::byte> out) const;
    // From now on small reads come from one 64 KiB block of the file, kept
    // from the read before, for a file that is read a few bytes at a time
    // close together (a dump's memory while it is analysed): a part of the
    // file that changes afterwards is seen as it was when its block was
    // read. Called before the file is shared between threads; reads stay
    // safe from several threads.
    void KeepBlocks() const;

  private:
    struct Block;
    InputFile(std::string name, int fd, uint64_t size);
    Status ReadDirect(uint64_t offset, std::span<std::byte> out) const;

    std::string name_;
    int fd_ = -1;
    uint64_t size_ = 0;
    mutable std::unique_ptr<Block> block_;
};

// A part of an open file, read when asked: size bytes from offset. Copies
// share the open file, which stays open while any of them lives.
struct FileWindow {
    std::shared_ptr<const InputFile> file;
    uint64_t offset = 0;
    uint64_t size = 0;

    // Fills out with the bytes at `at` within the window; at + out.size()
    // must not pass size.
    Status ReadAt(uint64_t at, std::span<std::byte> out) const {
        return file->ReadAt(offset + at, out);
    }
};

// Reads a whole regular file of at most maxBytes, refused unread when it is
// larger ("'NAME' is N bytes, more than WHAT holds (maxBytes bytes at
// most)"); the size taken when the file was opened bounds the read, so a
// file that grows meanwhile cannot pass it. Other errors name the file and
// the reason.
Result<std::vector<char>> ReadFile(const std::filesystem::path& path, uint64_t maxBytes,
                                   std::string_view what);

}  // namespace velto

#endif
