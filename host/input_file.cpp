// SPDX-License-Identifier: Apache-2.0
#include "host/input_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace velto {
namespace {

// What a file that is not a regular file is, for the message.
const char* KindOf(mode_t mode) {
    // Symbolic links need no case of their own, because stat and fstat report the mode of what a
    // link leads to.
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a plain file";
}

Error CannotRead(const std::string& name, const std::string& reason) {
    return MakeError(Errc::kInput, "cannot read '" + name + "': " + reason);
}

Error NotRegular(const std::string& name, mode_t mode) {
    return CannotRead(name, std::string("it is ") + KindOf(mode) + ", not a regular file");
}

}  // namespace

Result<InputFile> InputFile::Open(const std::filesystem::path& path) {
    const std::string name = path.string();
    // stat first: opening a FIFO without O_NONBLOCK waits for a writer.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return CannotRead(name, std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return NotRegular(name, info.st_mode);
    }
    // O_NONBLOCK keeps this from waiting if a FIFO has taken the path's place since stat. O_NOCTTY
    // keeps a terminal from becoming the controlling one, and O_CLOEXEC keeps the descriptor out
    // of programs started later.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return CannotRead(name, std::strerror(errno));
    }
    // Owns the descriptor from here on, so the early returns below close it. The size stays 0
    // until fstat has given the real one.
    InputFile file(name, fd, 0);
    // The path may have been replaced between stat and open: what counts is
    // the file that is open.
    if (::fstat(fd, &info) != 0) {
        return CannotRead(name, std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        return NotRegular(name, info.st_mode);
    }
    file.size_ = static_cast<uint64_t>(info.st_size);
    return file;
}

// Leaves -1 in the source, so that only one of the two objects closes the descriptor.
InputFile::InputFile(InputFile&& other) noexcept
    : name_(std::move(other.name_)), fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    // Without this test a self-assignment would close the very descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        name_ = std::move(other.name_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

// pread takes its offset with each call and leaves the file position alone, so windows that share
// one open file do not disturb each other. A short read is continued: of 10 bytes wanted at 100,
// if 4 arrive, the next call asks for 6 at 104.
Status InputFile::ReadAt(uint64_t offset, std::span<std::byte> out) const {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        // A signal came before any byte was read; done is unchanged, so the same range is asked
        // for again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return CannotRead(name_, std::strerror(errno));
        }
        // The loop never asks for zero bytes, so 0 can only mean the end of the file.
        if (n == 0) {
            return CannotRead(name_, "it became shorter while it was read");
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

Result<std::vector<char>> ReadFile(const std::filesystem::path& path, uint64_t maxBytes,
                                   std::string_view what) {
    auto file = InputFile::Open(path);
    if (!file) {
        return file.error();
    }
    // A file of exactly maxBytes passes. The test comes before the buffer is allocated, so the
    // limit bounds memory too.
    if (file->Size() > maxBytes) {
        return MakeError(Errc::kInput,
                         fmt::format("'{}' is {} bytes, more than {} holds ({} bytes at most)",
                                     file->Name(), file->Size(), what, maxBytes));
    }
    std::vector<char> bytes(static_cast<size_t>(file->Size()));
    // An empty file gives an empty span, for which ReadAt succeeds without a read.
    if (auto read = file->ReadAt(0, std::as_writable_bytes(std::span(bytes))); !read) {
        return read.error();
    }
    return bytes;
}

}  // namespace velto
