// An ELF file read whole into memory and opened with libelf. Reading it whole
// keeps later access independent of the file (no mapping that a truncated
// file could fault on) and lets every check compare against its real size.
#ifndef VELTO_HOST_ELF_FILE_H
#define VELTO_HOST_ELF_FILE_H

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "host/result.h"

struct Elf;

namespace velto {

// Reads a whole regular file (host/input_file.h); the error names the file
// and the reason.
Result<std::vector<char>> ReadFile(const std::filesystem::path& path);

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
    // header table.
    static Result<ElfFile> Open(const std::filesystem::path& path);

    ElfFile(ElfFile&&) noexcept;
    ElfFile& operator=(ElfFile&&) noexcept;
    ~ElfFile();

    Elf* Handle() const { return elf_; }
    const std::string& Name() const { return name_; }
    std::span<const char> Bytes() const { return *data_; }
    uint16_t Type() const;     // ET_EXEC, ET_CORE, ...
    uint16_t Machine() const;  // EM_ARM, ...
    uint32_t Flags() const;    // e_flags (for Arm: EABI version, float ABI)

    // The program header table, in file order; an error (naming the file)
    // when libelf cannot read it.
    Result<std::vector<ProgramHeader>> ProgramHeaders() const;
    // The file part of a segment (filesz bytes at offset); none when it runs
    // past the end of the file.
    std::optional<std::span<const char>> Contents(const ProgramHeader& header) const;

  private:
    ElfFile(std::string name, std::unique_ptr<std::vector<char>> data, Elf* elf);

    std::string name_;
    std::unique_ptr<std::vector<char>> data_;  // stable address for libelf
    Elf* elf_ = nullptr;
};

}  // namespace velto

#endif
