// SPDX-License-Identifier: Apache-2.0
#include "host/input_file.h"
#include "host/file_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <utility>

namespace velto {
namespace {

// What a file that is not a regular file is, for the message.
const char* KindOf(mode_t mode) {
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

// The reason is either strerror's text or words of our own, so system failures and refusals read
// alike.
Error CannotRead(const std::string& name, const std::string& reason) {
    return MakeError(Errc::kInput, FileError("read", name, 0) + ": " + reason);
}

Error NotRegular(const std::string& name, mode_t mode) {
    return CannotRead(name, std::string("it is ") + KindOf(mode) + ", not a regular file");
}

// The block kept for small reads, and what counts as small.
constexpr uint64_t kBlockBytes = 64 * 1024;
// Must stay a power of two: ReadAt rounds down by masking with kBlockAlign - 1.
constexpr uint64_t kBlockAlign = 4096;
constexpr size_t kSmallRead = 4096;

}  // namespace

// The lock guards offset and bytes together. The length of bytes is what the block really covers,
// and empty means nothing is held. Being behind a pointer, the mutex does not keep InputFile from
// being moved.
struct InputFile::Block {
    std::mutex lock;
    uint64_t offset = 0;
    std::vector<std::byte> bytes;
};

InputFile::InputFile(std::string name, int fd, uint64_t size)
    : name_(std::move(name)), fd_(fd), size_(size) {}

// Const, through the mutable block_, so a file held as const can still be switched over. A second
// call leaves the existing block alone.
void InputFile::KeepBlocks() const {
    if (!block_) {
        block_ = std::make_unique<Block>();
    }
}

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
    // O_NONBLOCK keeps the open from waiting should the path have become a FIFO since the stat,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        return CannotRead(name, std::strerror(errno));
    }
    // From here the object owns fd, so the error returns below close it. The size stays 0 until
    // fstat has told the real one.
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

// The source is left with -1, which its destructor takes as nothing to close.
InputFile::InputFile(InputFile&& other) noexcept
    : name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_),
      block_(std::move(other.block_)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
    // Without this test, self-assignment would close the descriptor it is about to keep.
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        name_ = std::move(other.name_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        block_ = std::move(other.block_);
    }
    return *this;
}

InputFile::~InputFile() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

Status InputFile::ReadAt(uint64_t offset, std::span<std::byte> out) const {
    Block* block = block_.get();
    // Large reads and those reaching past the end bypass the block; the latter get their error
    // from ReadDirect. Testing offset first keeps size_ - offset from wrapping, and what passes
    // lies within the file, so the sums below cannot overflow.
    if (block == nullptr || out.size() > kSmallRead || offset >= size_ ||
        out.size() > size_ - offset) {
        return ReadDirect(offset, out);
    }
    // Held until the copy is done, so that no other thread refills the block in between.
    std::lock_guard<std::mutex> hold(block->lock);
    Block& b = *block;
    if (offset < b.offset || offset + out.size() > b.offset + b.bytes.size()) {
        // In a file of 100000 bytes, 8 bytes at 70000 give a start of 69632 (17 * 4096), and the
        // block is cut to the 30368 bytes left. A next read at 69640 is then served from it,
        // though it lies before the first.
        uint64_t start = offset & ~(kBlockAlign - 1);
        if (offset + out.size() > start + kBlockBytes) {
            start = offset;
        }
        b.bytes.resize(static_cast<size_t>(std::min(kBlockBytes, size_ - start)));
        b.offset = start;
        // A failed fill may have written part of the block, so it is emptied and later reads
        // cannot take it for file contents.
        if (auto read = ReadDirect(start, b.bytes); !read) {
            b.bytes.clear();  // the file may have shrunk: read just what is asked
            return ReadDirect(offset, out);
        }
    }
    std::memcpy(out.data(), b.bytes.data() + (offset - b.offset), out.size());
    return {};
}

// pread may return fewer bytes than asked, hence the loop. It takes its own offset and leaves the
// descriptor's position alone, so threads sharing the file do not disturb each other. An empty out
// succeeds without a read.
Status InputFile::ReadDirect(uint64_t offset, std::span<std::byte> out) const {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t n =
            ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return CannotRead(name_, std::strerror(errno));
        }
        // Zero means end of file; taken as progress, it would keep the loop going forever.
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
    // Checked before the vector is allocated, so a huge file costs no memory.
    if (file->Size() > maxBytes) {
        return MakeError(Errc::kInput,
                         fmt::format("'{}' is {} bytes, more than {} holds ({} bytes at most)",
                                     file->Name(), file->Size(), what, maxBytes));
    }
    std::vector<char> bytes(static_cast<size_t>(file->Size()));
    if (auto read = file->ReadAt(0, std::as_writable_bytes(std::span(bytes))); !read) {
        return read.error();
    }
    return bytes;
}

}  // namespace velto
