// SPDX-License-Identifier: Apache-2.0
// Which build a program and a dump are, and whether they are the same one.
// A build is named by its GNU build ID (NT_GNU_BUILD_ID, lower-case hex),
// or, for a program linked without one, by the capture module's FNV-1a
// hash of the program's image over a range of addresses, which the core
// names in its fault note (the build ID note then holds the hash). This is
// the one place that reads either name: the report, triage's matching of
// dumps to programs and the input door (host/input) all take it from here.
#ifndef VELTO_HOST_IDENTITY_BUILD_IDENTITY_H
#define VELTO_HOST_IDENTITY_BUILD_IDENTITY_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "host/elf_file.h"
#include "host/fault/fault_context.h"
#include "host/result.h"

namespace velto::identity {

// Which rule named the build.
enum class Rule {
    kGnuBuildId,  // the program's NT_GNU_BUILD_ID
    kImageHash,   // the hash of the program's image (it has no build ID)
};

struct BuildIdentity {
    // The build the dump names (its core's build ID note); none without a
    // core, or for a core that names none.
    std::optional<std::string> dump;
    bool fromCore = false;  // a core was read for dump
    // The program's, by the rule the dump names: its GNU build ID, or the
    // hash of its image over the range the core gives.
    std::optional<std::string> program;
    Rule rule = Rule::kGnuBuildId;
    // The core says its ID is the hash of an image, but names no range to
    // hash (or one larger than kMaxHashed): program is then the GNU build
    // ID, if any, and the two cannot be compared.
    bool unhashable = false;

    bool Agree() const { return dump && program && *dump == *program; }
};

// FNV-1a, 64 bits, of bytes: how the capture names a program without a
// build ID.
inline constexpr uint64_t kFnv1aOffset = 0xCBF29CE484222325ull;
uint64_t Fnv1a64(std::span<const uint8_t> bytes, uint64_t hash = kFnv1aOffset);

// The file's GNU build ID as lower-case hex; none when it has none.
Result<std::optional<std::string>> ReadBuildId(const ElfFile& elf);

// The largest image hashed in place of a build ID.
inline constexpr uint32_t kMaxHashed = 64u << 20;

// The range [start, end) of the image the capture hashed in place of a
// build ID, as its note names it; none when the note does not say the ID
// is a hash, or names no range of at most kMaxHashed bytes.
struct HashedRange {
    uint32_t start = 0;
    uint32_t end = 0;
};
bool NamesImageHash(const std::optional<fault::FaultContext>& note);
std::optional<HashedRange> HashedImage(const std::optional<fault::FaultContext>& note);

// The name the capture gives a program without a build ID: the hash of its
// loadable contents over range, as 16 hex digits.
Result<std::string> ImageBuildId(const ElfFile& program, HashedRange range);

// The build of a program and of a dump of it (core may be null: no dump
// ID; note: the core's fault note, for the hash rule). Errors are for
// files whose notes cannot be read.
Result<BuildIdentity> Identify(const ElfFile& program, const ElfFile* core,
                               const std::optional<fault::FaultContext>& note);

}  // namespace velto::identity

#endif
