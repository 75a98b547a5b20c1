// SPDX-License-Identifier: Apache-2.0
#include "host/elf_file.h"

#include <gelf.h>
#include <libelf.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "host/input_file.h"

#include <zlib.h>

namespace velto {
namespace {

// Opens a 32-bit ELF file, or a core wrapped in a stored-core header, and keeps the bytes behind
// the libelf handle alive as long as the handle. Open looks at the first bytes and picks a path:
// ReadStored then OpenStoredCore for the wrapped form, the file descriptor for core files and
// kAsAsked programs, a copy in memory for other programs. These paths end in Checked, which tests
// the header tables before a caller gets the object. base_ and size_ map ELF offsets to positions
// in the underlying file, so Contents works alike for wrapped and plain files.
constexpr uint64_t MAX_ELF32_SIZE = uint64_t{1} << 32;

// The crash capture's stored-core region: a header, then the core
// (firmware/capture/velto_capture_store.h, docs/core-format.md).
constexpr uint32_t kStoredMagic = 0x54534356;  // "VCST"
constexpr uint64_t kStoredHeader = 32;
// A stored core is what a flash region holds: more is not read.
constexpr uint64_t kMaxStoredCore = uint64_t{256} << 20;

// Reads four bytes, lowest first, whatever the host's byte order: 78 56 34 12 gives 0x12345678.
// The bytes are widened to unsigned before the shift, so a top byte of 0x80 or more does not shift
// into a sign bit.
uint32_t Le32(const uint8_t* p) {
    return p[0] | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// What ReadStored hands to OpenStoredCore. A core that is short or fails its CRC still comes back,
// with damaged set and the reason added to note; bytes holds length + 1 bytes, the last one zero.
struct StoredCore {
    uint64_t length = 0;  // the core bytes the file holds
    std::string note;
    bool damaged = false;
    std::unique_ptr<std::vector<char>> bytes;
};

// The core of a stored-core image, read whole (with a zero byte after it).
Result<StoredCore> ReadStored(const InputFile& input, const std::string& name) {
    std::array<uint8_t, kStoredHeader> h{};
    // This check also keeps the subtraction of kStoredHeader below from wrapping.
    if (input.Size() < kStoredHeader) {
        return MakeError(Errc::kInput,
                         "'" + name + "' is a stored-core image cut short in its header");
    }
    if (auto read = input.ReadAt(0, std::as_writable_bytes(std::span(h))); !read) {
        return read.error();
    }
    // The last four header bytes hold the CRC-32 of the 28 before them. The length and CRC fields
    // used below are read once this has passed, so a damaged header is an error while a damaged
    // core is not.
    if (Le32(&h[4]) != 1 || Le32(&h[8]) != kStoredHeader ||
        static_cast<uint32_t>(crc32(0, h.data(), 28)) != Le32(&h[28])) {
        return MakeError(Errc::kInput,
                         "'" + name +
                             "' is a stored-core image whose header is damaged (version, "
                             "size or CRC-32)");
    }
    StoredCore out;
    const uint64_t length = Le32(&h[12]);
    // The smaller of what the header claims and what follows it: a claim of 1000 bytes in a
    // 532-byte file gives 500.
    const uint64_t held = std::min(length, input.Size() - kStoredHeader);
    // Tested before the allocation, and on the bytes held rather than the length claimed, so the
    // file's real size decides how much memory is taken.
    if (held > kMaxStoredCore) {
        return MakeError(Errc::kInput, fmt::format("'{}' holds a stored core of {} bytes, more "
                                                   "than a stored core is ({} bytes at most)",
                                                   name, held, kMaxStoredCore));
    }
    out.length = held;
    out.bytes = std::make_unique<std::vector<char>>(static_cast<size_t>(held) + 1);
    const auto bytes = std::as_writable_bytes(std::span(*out.bytes).first(held));
    if (auto read = input.ReadAt(kStoredHeader, bytes); !read) {
        return read.error();
    }
    out.note =
        fmt::format("a stored core (sequence {}, core id {:08x})", Le32(&h[20]), Le32(&h[24]));
    // The stored CRC covers the full length, so it is compared only when all the bytes are there.
    // The cast to uInt loses nothing, as held is at most 256 MiB here.
    if (held < length) {
        out.note += fmt::format(", cut short: the image holds {} of its {} bytes", held, length);
        out.damaged = true;
    } else if (static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(out.bytes->data()),
                                           static_cast<uInt>(held))) != Le32(&h[16])) {
        out.note += ", its CRC-32 does not match: the core is damaged";
        out.damaged = true;
    }
    return out;
}

}  // namespace

// size_ is taken from the member file_, since the parameter has been moved from by then. This
// relies on file_ being declared before size_ in the class.
ElfFile::ElfFile(std::string name, std::shared_ptr<const InputFile> file,
                 std::unique_ptr<std::vector<char>> data, Elf* elf)
    : name_(std::move(name)),
      file_(std::move(file)),
      data_(std::move(data)),
      elf_(elf),
      size_(file_->Size()) {}

// The handle may point into the vector behind data_. Moving the unique_ptr leaves that vector
// where it is, so the handle stays valid; clearing other.elf_ leaves one owner to call elf_end.
ElfFile::ElfFile(ElfFile&& other) noexcept
    : name_(std::move(other.name_)),
      file_(std::move(other.file_)),
      data_(std::move(other.data_)),
      elf_(other.elf_),
      base_(other.base_),
      size_(other.size_),
      stored_(std::move(other.stored_)),
      storedDamaged_(other.storedDamaged_) {
    other.elf_ = nullptr;
}

ElfFile& ElfFile::operator=(ElfFile&& other) noexcept {
    if (this != &other) {
        // The old handle is ended before data_ and file_ are replaced, because libelf may still
        // refer to the old buffer or descriptor.
        if (elf_ != nullptr) {
            elf_end(elf_);
        }
        name_ = std::move(other.name_);
        file_ = std::move(other.file_);
        data_ = std::move(other.data_);
        elf_ = other.elf_;
        base_ = other.base_;
        size_ = other.size_;
        stored_ = std::move(other.stored_);
        storedDamaged_ = other.storedDamaged_;
        other.elf_ = nullptr;
    }
    return *this;
}

// The body runs before the members are destroyed, so the buffer and the file outlive the handle. A
// moved-from object has a null handle and ends nothing.
ElfFile::~ElfFile() {
    if (elf_ != nullptr) {
        elf_end(elf_);
    }
}

// Declared ahead because Open calls it before its definition. It stays outside the unnamed
// namespace so that it is the function ElfFile names as a friend.
Result<ElfFile> OpenStoredCore(const std::string& name, std::shared_ptr<const InputFile> file,
                               uint64_t base, uint64_t length,
                               std::unique_ptr<std::vector<char>> bytes, std::string note,
                               bool damaged);

Result<ElfFile> ElfFile::Open(const std::filesystem::path& path, Reading program) {
    const std::string name = path.string();
    auto input = InputFile::Open(path);
    if (!input) {
        return input.error();
    }
    // The identification first: a file that is not a 32-bit ELF file is
    // refused before the rest of it is read, however large it is.
    std::array<char, EI_NIDENT + 2> ident{};  // and e_type
    if (input->Size() < EI_NIDENT) {
        return MakeError(Errc::kInput, "'" + name + "' is not an ELF file");
    }
    // A file of 16 or 17 bytes fills only part of ident; the rest stays zero, so the type read
    // from it below is not ET_CORE.
    const auto head = std::span(ident).first(std::min<size_t>(ident.size(), input->Size()));
    if (auto read = input->ReadAt(0, std::as_writable_bytes(head)); !read) {
        return read.error();
    }
    // The magic is compared as a little-endian number: the bytes 56 43 53 54 ("VCST") give
    // 0x54534356. This comes before the ELF magic test, which such an image would fail.
    if (Le32(reinterpret_cast<const uint8_t*>(ident.data())) == kStoredMagic) {
        auto stored = ReadStored(*input, name);
        if (!stored) {
            return stored.error();
        }
        return OpenStoredCore(name, std::make_shared<const InputFile>(std::move(*input)),
                              kStoredHeader, stored->length, std::move(stored->bytes),
                              std::move(stored->note), stored->damaged);
    }
    if (std::memcmp(ident.data(), ELFMAG, SELFMAG) != 0) {
        return MakeError(Errc::kInput, "'" + name + "' is not an ELF file");
    }
    if (ident[EI_CLASS] != ELFCLASS32) {
        return MakeError(Errc::kInput, "'" + name + "' is not a 32-bit ELF file");
    }
    // Offsets in a 32-bit ELF file are 32 bits wide: nothing it describes
    // lies past 4 GiB.
    if (input->Size() > MAX_ELF32_SIZE) {
        return MakeError(
            Errc::kInput,
            fmt::format("'{}' is {} bytes, larger than a 32-bit ELF file can be (4 GiB)", name,
                        input->Size()));
    }
    auto shared = std::make_shared<const InputFile>(std::move(*input));
    std::unique_ptr<std::vector<char>> data;
    elf_version(EV_CURRENT);
    Elf* elf = nullptr;
    const auto byte = [&](size_t i) {
        return static_cast<unsigned>(static_cast<uint8_t>(ident[i]));
    };
    // e_type follows the identification and is read here low byte first, before libelf is
    // involved: 04 00 gives 4, ET_CORE.
    const bool core = (byte(EI_NIDENT) | byte(EI_NIDENT + 1) << 8) == ET_CORE;
    if (core || program == Reading::kAsAsked) {
        // ELF_C_READ: libelf reads what it is asked for with pread.
        elf = elf_begin(shared->Descriptor(), ELF_C_READ, nullptr);
    } else {
        // A program is read whole, with a zero byte after its end: libdw
        // reads most of it anyway, and hands out strings in place, which a
        // damaged file may leave unterminated.
        data = std::make_unique<std::vector<char>>(static_cast<size_t>(shared->Size()) + 1);
        // The zero byte at the end is left out of both the read and the size given to libelf, so
        // it never counts as file content.
        const auto bytes = std::as_writable_bytes(std::span(*data).first(shared->Size()));
        if (auto read = shared->ReadAt(0, bytes); !read) {
            return read.error();
        }
        elf = elf_memory(data->data(), shared->Size());
    }
    // No ElfFile owns the handle yet, so it has to be ended by hand on this path.
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
        if (elf != nullptr) {
            elf_end(elf);
        }
        return MakeError(Errc::kInput,
                         "'" + name + "' is a damaged ELF file: its header is incomplete");
    }
    return Checked(ElfFile(name, std::move(shared), std::move(data), elf));
}

Result<ElfFile> OpenStoredCore(const std::string& name, std::shared_ptr<const InputFile> file,
                               uint64_t base, uint64_t length,
                               std::unique_ptr<std::vector<char>> bytes, std::string note,
                               bool damaged) {
    // The length is tested first, so the magic and class are looked at only when the buffer
    // reaches past them.
    if (length < EI_NIDENT + 2 || std::memcmp(bytes->data(), ELFMAG, SELFMAG) != 0 ||
        (*bytes)[EI_CLASS] != ELFCLASS32) {
        return MakeError(Errc::kInput, "'" + name + "' is " + note +
                                           ", and what it holds is not a 32-bit ELF core file");
    }
    elf_version(EV_CURRENT);
    Elf* elf = elf_memory(bytes->data(), length);
    if (elf == nullptr || elf_kind(elf) != ELF_K_ELF) {
        if (elf != nullptr) {
            elf_end(elf);
        }
        return MakeError(Errc::kInput, "'" + name + "' is " + note + ", with a damaged ELF header");
    }
    // The constructor sets size_ to the whole image, header included. base_ and size_ must be
    // corrected before Checked, which measures the tables against Size().
    ElfFile out(name, std::move(file), std::move(bytes), elf);
    out.base_ = base;
    out.size_ = length;
    out.stored_ = std::move(note);
    out.storedDamaged_ = damaged;
    return ElfFile::Checked(std::move(out));
}

// Takes the file by value: when a check fails, its destructor ends the handle, and when all pass
// it is moved into the result.
Result<ElfFile> ElfFile::Checked(ElfFile file) {
    Elf* elf = file.elf_;
    const std::string& name = file.name_;
    // Touch the headers now so that a damaged file fails here, with a clear
    // message, and not halfway through a look-up.
    GElf_Ehdr ehdr;
    size_t phnum = 0;
    size_t shnum = 0;
    if (gelf_getehdr(elf, &ehdr) == nullptr || elf_getphdrnum(elf, &phnum) != 0 ||
        elf_getshdrnum(elf, &shnum) != 0) {
        return MakeError(Errc::kInput, "'" + name + "' is a damaged ELF file: " + elf_errmsg(-1));
    }
    const uint64_t size = file.Size();
    // An empty table fits whatever its offset. Comparing the offset first keeps size - offset from
    // wrapping: with size 1000, four entries of 32 bytes at 900 need 128 bytes where 100 are left,
    // so they do not fit.
    const auto fits = [size](uint64_t offset, uint64_t count, uint64_t entry) {
        return count == 0 || (offset <= size && count * entry <= size - offset);
    };
    // libelf may count no sections for a table beyond the end; the header's
    // own counts say what the file claims to hold.
    phnum = std::max<size_t>(phnum, ehdr.e_phnum);
    shnum = std::max<size_t>(shnum, ehdr.e_shnum);
    if (!fits(ehdr.e_phoff, phnum, ehdr.e_phentsize) ||
        !fits(ehdr.e_shoff, shnum, ehdr.e_shentsize)) {
        return MakeError(Errc::kInput,
                         "'" + name + "' is truncated: its header tables run past its end");
    }
    return file;
}

// An unreadable header gives 0, which is ET_NONE, rather than an error. Machine and Flags fall
// back to 0 in the same way.
uint16_t ElfFile::Type() const {
    GElf_Ehdr ehdr;
    return gelf_getehdr(elf_, &ehdr) != nullptr ? ehdr.e_type : 0;
}

uint16_t ElfFile::Machine() const {
    GElf_Ehdr ehdr;
    return gelf_getehdr(elf_, &ehdr) != nullptr ? ehdr.e_machine : 0;
}

uint32_t ElfFile::Flags() const {
    GElf_Ehdr ehdr;
    return gelf_getehdr(elf_, &ehdr) != nullptr ? ehdr.e_flags : 0;
}

Result<std::vector<ProgramHeader>> ElfFile::ProgramHeaders() const {
    const auto unreadable = [this] {
        return MakeError(Errc::kInput, "'" + name_ + "': cannot read its program headers");
    };
    size_t count = 0;
    if (elf_getphdrnum(elf_, &count) != 0) {
        return unreadable();
    }
    std::vector<ProgramHeader> headers;
    headers.reserve(count);
    for (size_t i = 0; i < count; ++i) {
        GElf_Phdr phdr;
        // One unreadable entry fails the whole call, so a caller never gets a partial table.
        if (gelf_getphdr(elf_, static_cast<int>(i), &phdr) == nullptr) {
            return unreadable();
        }
        // The values are matched by position and must follow the field order of ProgramHeader.
        headers.push_back({phdr.p_type, phdr.p_flags, phdr.p_offset, phdr.p_vaddr, phdr.p_paddr,
                           phdr.p_filesz, phdr.p_memsz});
    }
    return headers;
}

std::optional<FileWindow> ElfFile::Contents(const ProgramHeader& header) const {
    const uint64_t size = Size();
    // The offset is compared first so that the subtraction cannot wrap. An empty segment exactly
    // at the end of the file still gives a window.
    if (header.offset > size || header.filesz > size - header.offset) {
        return std::nullopt;
    }
    // Header offsets count from the start of the ELF file: in a stored-core image, offset 0x100 is
    // read at 0x120.
    return FileWindow{file_, base_ + header.offset, header.filesz};
}

}  // namespace velto
