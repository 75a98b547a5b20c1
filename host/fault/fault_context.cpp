// SPDX-License-Identifier: Apache-2.0
#include "host/fault/fault_context.h"

#include <fmt/format.h>
#include <gelf.h>

#include <array>
#include <functional>
#include <span>
#include <string_view>

#include "host/elf_notes.h"
#include "plugin/le_word.h"

namespace velto::fault {
namespace {

// Fills a FaultContext from one of two sources: the fault note of a core file, or the fault status
// registers in a Cortex-M's memory. ReadFaultNote walks the notes and checks size, version and
// count before it takes any pair. ReadScbFaultRegisters first reads all its words and then decides
// which to keep, since the security registers depend on another word. Both store through Set, and
// an id that was not stored reads back as none through Get.
constexpr std::string_view kNoteOwner(VELTO_NOTE_OWNER, sizeof VELTO_NOTE_OWNER);  // with its NUL
constexpr uint32_t kNoteFaultContext = VELTO_NOTE_TYPE_FAULT;
constexpr uint32_t kNoteVersion = VELTO_NOTE_FAULT_VERSION;

}  // namespace

std::optional<uint32_t> FaultContext::Get(Field field) const {
    const auto it = values_.find(static_cast<uint32_t>(field));
    if (it == values_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<Arch> FaultContext::Architecture() const {
    const auto value = Get(Field::kArchitecture);
    if (!value) {
        return std::nullopt;
    }
    // A number that matches no enumerator leaves the switch and gives none, so a caller sees just
    // the architectures listed here.
    switch (static_cast<Arch>(*value)) {
        case Arch::kV6M:
        case Arch::kV7M:
        case Arch::kV8M:
        case Arch::kV5:
        case Arch::kV7AR:
            return static_cast<Arch>(*value);
    }
    return std::nullopt;
}

Result<std::optional<FaultContext>> ReadFaultNote(const ElfFile& core) {
    std::optional<FaultContext> found;
    auto status = ForEachNote(
        core, [&](std::string_view owner, uint32_t type, std::span<const uint8_t> desc) -> Status {
            // The first matching note is the one used; once found is set, later ones are skipped
            // without being checked.
            if (owner != kNoteOwner || type != kNoteFaultContext || found) {
                return {};
            }
            if (desc.size() < 8) {
                return MakeError(Errc::kInput,
                                 fmt::format("'{}': its fault context note has {} bytes, "
                                             "fewer than its header's 8",
                                             core.Name(), desc.size()));
            }
            const uint32_t version = LE_Word(desc.data());
            const uint32_t count = LE_Word(desc.data() + 4);
            if (version != kNoteVersion) {
                return MakeError(Errc::kInput,
                                 fmt::format("'{}': fault context note of version {}; this velto "
                                             "reads version {}",
                                             core.Name(), version, kNoteVersion));
            }
            // The product is taken in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32
            // bits and pass. A note of 24 bytes has room for (24 - 8) / 8 = 2 pairs, so a count of
            // 3 is refused, while bytes beyond the counted pairs are ignored.
            if (uint64_t{count} * 8 > desc.size() - 8) {
                return MakeError(
                    Errc::kInput,
                    fmt::format("'{}': the fault context note counts {} values but holds "
                                "{}",
                                core.Name(), count, (desc.size() - 8) / 8));
            }
            FaultContext context;
            for (uint32_t i = 0; i < count; ++i) {
                const uint8_t* pair = desc.data() + 8 + i * 8;
                // Ids are stored without a check against Field, and of two pairs with one id the
                // later value stays.
                context.Set(static_cast<Field>(LE_Word(pair)), LE_Word(pair + 4));
            }
            found = std::move(context);
            return {};
        });
    if (!status) {
        return status.error();
    }
    return found;
}

Result<FaultContext> ReadScbFaultRegisters(MemorySource& memory) {
    struct Word {
        uint32_t address;
        std::optional<Field> field;  // none: ID_PFR1, read for the decision only
    };
    // The order matters: values[5] and values[6] below are ID_PFR1 and SFSR by their place in this
    // list. Offset 8 from CFSR, the Debug Fault Status Register, is not read.
    static constexpr std::array<Word, 8> kWords = {{
        {kScbCfsr, Field::kCfsr},
        {kScbCfsr + 4, Field::kHfsr},
        {kScbCfsr + 12, Field::kMmfar},
        {kScbCfsr + 16, Field::kBfar},
        {kScbCfsr + 20, Field::kAfsr},
        {kScbIdPfr1, std::nullopt},
        {kScbSfsr, Field::kSfsr},
        {kScbSfsr + 4, Field::kSfar},
    }};
    std::array<std::optional<uint32_t>, kWords.size()> values;
    for (size_t i = 0; i < kWords.size(); ++i) {
        std::array<uint8_t, 4> bytes{};
        auto read = memory.Read(kWords[i].address, bytes);
        if (!read) {
            return read.error();
        }
        // A short read means that the memory does not hold this register: its value stays unset
        // and the loop goes on.
        if (*read == bytes.size()) {
            values[i] = LE_Word(bytes.data());
        }
    }
    // SFSR and SFAR are reserved words on a CPU without the Security
    // Extension (ARMv7-M, say): a live target reads them as zero, which is
    // no security state. ID_PFR1's Security field tells; an image without
    // ID_PFR1 is believed only for a status that is set.
    const auto idPfr1 = values[5];
    // ID_PFR1 has the last word when it was read: 0x00000210 gives (0x210 >> 4) & 0xF = 1, so
    // security is present, and a field of 0 rules it out even if SFSR reads nonzero.
    const bool security = idPfr1 ? ((*idPfr1 >> 4) & 0xF) != 0 : values[6].value_or(0) != 0;
    FaultContext context;
    for (size_t i = 0; i < kWords.size(); ++i) {
        const auto field = kWords[i].field;
        const bool secureOnly = field == Field::kSfsr || field == Field::kSfar;
        // ID_PFR1 has no field and so is never stored, and SFSR and SFAR are dropped together when
        // there is no security state.
        if (field && values[i] && (security || !secureOnly)) {
            context.Set(*field, *values[i]);
        }
    }
    return context;
}

}  // namespace velto::fault
