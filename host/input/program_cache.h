// SPDX-License-Identifier: Apache-2.0
// The symbols and types of programs, and their unwinders, kept across
// inputs of the same program: a worker that opens and analyses dump after
// dump of a few builds (velto triage) reads each program's DWARF and CFI
// once instead of once per dump.
// Programs are known by their path and are taken not to change while the
// cache lives; it holds the few most recently used, so its memory stays
// bounded whatever the number of programs.
#ifndef VELTO_HOST_INPUT_PROGRAM_CACHE_H
#define VELTO_HOST_INPUT_PROGRAM_CACHE_H

#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <utility>

#include "host/dwarf_symbols.h"
#include "host/elf_file.h"
#include "host/fault/unwind.h"
#include "host/result.h"

namespace velto::input {

class ProgramCache {
  public:
    static constexpr std::size_t kPrograms = 4;

    // Whether the symbols of the program at path are kept.
    bool HasSymbols(const std::filesystem::path& path) const;
    // The symbols of the program at path (whose ELF file elf is), loaded
    // from elf when they are not kept yet; a load that fails is not kept.
    Result<std::shared_ptr<const DwarfSymbols>> Symbols(const std::filesystem::path& path,
                                                        const ElfFile& elf);
    // The program's unwinder (fault::Unwinder::Open), opened when it is not
    // kept yet; it lives as long as the cache keeps the program.
    Result<fault::Unwinder*> Unwinder(const std::filesystem::path& path, bool mProfile);

  private:
    struct Kept {
        std::filesystem::path path;
        std::shared_ptr<const DwarfSymbols> symbols;
        std::unique_ptr<fault::Unwinder> unwinder;
        bool mProfile = false;
    };
    // The program's entry, made the most recently used (a new one when none).
    Kept& Find(const std::filesystem::path& path);

    std::list<Kept> kept_;
};

// A symbol source that shares the symbols a cache keeps.
class SharedSymbols final : public SymbolSource {
  public:
    explicit SharedSymbols(std::shared_ptr<const SymbolSource> symbols)
        : symbols_(std::move(symbols)) {}
    std::optional<Extent> Global(std::string_view name) const override {
        return symbols_->Global(name);
    }
    std::optional<Extent> Member(std::string_view type, std::string_view member) const override {
        return symbols_->Member(type, member);
    }
    std::optional<uint32_t> TypeSize(std::string_view type) const override {
        return symbols_->TypeSize(type);
    }

  private:
    std::shared_ptr<const SymbolSource> symbols_;
};

}  // namespace velto::input

#endif
