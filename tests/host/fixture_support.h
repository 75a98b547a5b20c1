// SPDX-License-Identifier: Apache-2.0
// Helpers for tests over the Arm fixtures: their paths, their symbols as the
// toolchain's nm lists them, scratch files and ELF core files.
#ifndef VELTO_TESTS_HOST_FIXTURE_SUPPORT_H
#define VELTO_TESTS_HOST_FIXTURE_SUPPORT_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "host/memory.h"

namespace fixture {

std::filesystem::path Path(const std::string& name);  // in the fixture directory

struct NmSymbol {
    uint32_t address = 0;
    uint32_t size = 0;
    char type = 0;
};
// nm -S of fixture `elf` (e.g. "m3"), written at build time.
std::map<std::string, NmSymbol> Nm(const std::string& elf);
uint32_t Address(const std::string& elf, const std::string& symbol);

// A fresh scratch directory per test, removed afterwards.
class Scratch {
  public:
    Scratch();
    ~Scratch();
    std::filesystem::path Write(const std::string& name, const std::vector<uint8_t>& bytes) const;
    std::filesystem::path Write(const std::string& name, const std::string& text) const;
    std::filesystem::path Dir() const { return dir_; }

  private:
    std::filesystem::path dir_;
};

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path);

// Writes a 32-bit little-endian ELF core file with one PT_LOAD per region;
// from PN_XNUM regions on with extended numbering (the count in section 0).
// With notes, a PT_NOTE segment of them comes first.
void WriteCore(const std::filesystem::path& path, const std::vector<velto::Region>& regions,
               const std::vector<uint8_t>& notes = {});

// One ELF note (owner, type, desc), padded as the format wants.
std::vector<uint8_t> Note(const std::string& owner, uint32_t type,
                          const std::vector<uint8_t>& desc);
// An NT_PRSTATUS note of 32-bit Arm: r0-r15, then the status register.
std::vector<uint8_t> PrStatusNote(const std::vector<uint32_t>& registers);
// The little-endian bytes of words.
std::vector<uint8_t> Words(const std::vector<uint32_t>& words);

}  // namespace fixture

#endif
