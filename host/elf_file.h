// SPDX-License-Identifier: Apache-2.0
// An ELF file opened with libelf. A core file (ET_CORE) is read where it is
// asked, with pread through the open descriptor: a core of gigabytes costs
// its headers, not its size, and no mapping is made that a file truncated
// meanwhile could fault on (such a read fails with an error). Any other ELF
// file, a program, is read whole: the debug information reader goes through
// most of it. Every check compares against the size the file had when it was
// opened.
#ifndef VELTO_HOST_ELF_FILE_H
#define VELTO_HOST_ELF_FILE_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/input_file.h"
#include "host/result.h"

struct Elf;

namespace velto {

// One entry of a program header table (PT_LOAD, PT_NOTE, ...), widened to
// 64 bits as libelf gives every class.
struct ProgramHeader {
    uint32_t type = 0;
    uint32_t flags = 0;  // PF_R, PF_W, PF_X
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t paddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
};

class ElfFile {
  public:
    // Opens a 32-bit ELF file; errors for a missing or unreadable file, one
    // that is not a regular file, a file that is not ELF (found before the
    // rest of it is read), a 64-bit ELF, a file over 4 GiB and a truncated
    // header table. Of a core file nothing past the headers is read here.
    // The image of a crash capture's stored-core region (its 32-byte
    // header, "VCST", then the core) opens as the core it holds: its
    // header must hold together; a core shorter than the header says, or
    // whose CRC-32 does not match, opens with Stored() saying so.
    // A program is read whole (kWhole), or as a core file is, where it is
    // asked (kAsAsked: for a program whose debug information is read no more).
    enum class Reading { kWhole, kAsAsked };
    static Result<ElfFile> Open(const std::filesystem::path& path,
                                Reading program = Reading::kWhole);

    ElfFile(ElfFile&&) noexcept;
    ElfFile& operator=(ElfFile&&) noexcept;
    ~ElfFile();

    Elf* Handle() const { return elf_; }
    const std::string& Name() const { return name_; }
    uint64_t Size() const { return size_; }
    // For a stored-core image: "a stored core (sequence N)", and what is
    // wrong with it ("its CRC-32 does not match: the core is damaged"); ""
    // for any other file.
    const std::string& Stored() const { return stored_; }
    bool StoredDamaged() const { return storedDamaged_; }
    uint16_t Type() const;     // ET_EXEC, ET_CORE, ...
    uint16_t Machine() const;  // EM_ARM, ...
    uint32_t Flags() const;    // e_flags (for Arm: EABI version, float ABI)

    // The program header table, in file order; an error (naming the file)
    // when libelf cannot read it.
    Result<std::vector<ProgramHeader>> ProgramHeaders() const;
    // The file part of a segment (filesz bytes at offset), read when asked;
    // none when it runs past the end of the file.
    std::optional<FileWindow> Contents(const ProgramHeader& header) const;

  private:
    ElfFile(std::string name, std::shared_ptr<const InputFile> file,
            std::unique_ptr<std::vector<char>> data, Elf* elf);
    // The checks of the header tables every opening makes.
    static Result<ElfFile> Checked(ElfFile file);
    friend Result<ElfFile> OpenStoredCore(const std::string& name,
                                          std::shared_ptr<const InputFile> file, uint64_t base,
                                          uint64_t length, std::unique_ptr<std::vector<char>> bytes,
                                          std::string note, bool damaged);

    std::string name_;
    std::shared_ptr<const InputFile> file_;    // libelf reads through it (a core file)
    std::unique_ptr<std::vector<char>> data_;  // a program read whole: its bytes, for libelf
    Elf* elf_ = nullptr;
    uint64_t base_ = 0;  // where the ELF file starts in file_ (a stored-core image: 32)
    uint64_t size_ = 0;  // its bytes from there
    std::string stored_;
    bool storedDamaged_ = false;
};

}  // namespace velto

#endif
