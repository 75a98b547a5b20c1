// SPDX-License-Identifier: Apache-2.0
#include "host/identity/build_identity.h"

#include <fmt/format.h>

#include <vector>

#include "host/elf_notes.h"
#include "host/memory.h"

namespace velto::identity {

// Names builds as text, so that a dump and a program can be compared. Identify reads the program's
// GNU build ID and, given a core, the core's; where the fault note says the core's ID is an image
// hash, HashedImage checks the range and ImageBuildId hashes the program over it, which replaces
// the program's name. A failed read of notes or memory is passed up as an error, while a missing
// ID is an empty result.
uint64_t Fnv1a64(std::span<const uint8_t> bytes, uint64_t hash) {
    for (uint8_t byte : bytes) {
        // The XOR comes before the multiplication (FNV-1a, not FNV-1), and the product wraps
        // modulo 2^64.
        hash = (hash ^ byte) * 0x100000001B3ull;
    }
    return hash;
}

namespace {
constexpr uint32_t kNoteGnuBuildId = 3;  // NT_GNU_BUILD_ID
}  // namespace

Result<std::optional<std::string>> ReadBuildId(const ElfFile& elf) {
    std::optional<std::string> found;
    auto status = ForEachNote(
        elf, [&](std::string_view owner, uint32_t type, std::span<const uint8_t> desc) -> Status {
            // The owner is compared with its terminating NUL, hence the explicit length 4. The
            // first match with contents wins.
            if (owner == std::string_view("GNU\0", 4) && type == kNoteGnuBuildId && !found &&
                !desc.empty()) {
                std::string hex;
                for (uint8_t byte : desc) {
                    hex += fmt::format("{:02x}", byte);
                }
                found = std::move(hex);
            }
            return {};
        });
    if (!status) {
        return status.error();
    }
    return found;
}

bool NamesImageHash(const std::optional<fault::FaultContext>& note) {
    return note && (note->Get(fault::Field::kFlags).value_or(0) & fault::kFlagBuildIdHash) != 0;
}

std::optional<HashedRange> HashedImage(const std::optional<fault::FaultContext>& note) {
    if (!NamesImageHash(note)) {
        return std::nullopt;
    }
    const auto start = note->Get(fault::Field::kHashStart);
    const auto end = note->Get(fault::Field::kHashEnd);
    // The order is tested before the subtraction, which would wrap for unsigned addresses. Equal
    // ends pass as an empty range, and a length of exactly kMaxHashed passes too.
    if (!start || !end || *end < *start || *end - *start > kMaxHashed) {
        return std::nullopt;
    }
    return HashedRange{*start, *end};
}

Result<std::string> ImageBuildId(const ElfFile& program, HashedRange range) {
    auto image = OpenImageMemory(program, {}, nullptr);
    if (!image) {
        return image.error();
    }
    std::vector<uint8_t> bytes(range.end - range.start);
    auto read = (*image)->Read(range.start, bytes);
    if (!read) {
        return read.error();
    }
    // After a short read the tail of the buffer is still zeros; it is cut off so that it does not
    // enter the hash.
    bytes.resize(*read);
    return fmt::format("{:016x}", Fnv1a64(bytes));
}

Result<BuildIdentity> Identify(const ElfFile& program, const ElfFile* core,
                               const std::optional<fault::FaultContext>& note) {
    BuildIdentity identity;
    auto id = ReadBuildId(program);
    if (!id) {
        return id.error();
    }
    identity.program = *id;
    if (core == nullptr) {
        return identity;
    }
    auto dump = ReadBuildId(*core);
    if (!dump) {
        return dump.error();
    }
    identity.dump = *dump;
    identity.fromCore = true;
    if (const auto range = HashedImage(note)) {
        auto image = ImageBuildId(program, *range);
        if (!image) {
            return image.error();
        }
        identity.program = *image;
        identity.rule = Rule::kImageHash;
    } else if (NamesImageHash(note)) {
        identity.unhashable = true;
    }
    return identity;
}

}  // namespace velto::identity
