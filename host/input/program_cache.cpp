// SPDX-License-Identifier: Apache-2.0
#include "host/input/program_cache.h"

#include <algorithm>

namespace velto::input {

// Keeps programs in a list ordered by use, the most recent in front. Symbols and Unwinder both
// reach their entry through Find and fill in just the part they need, so an entry may hold one
// without the other. HasSymbols looks without changing the order.
ProgramCache::Kept& ProgramCache::Find(const std::filesystem::path& path) {
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->path == path) {
            kept_.splice(kept_.begin(), kept_, it);
            return kept_.front();
        }
    }
    kept_.emplace_front().path = path;
    // A fifth program pushes out the one at the back. Its unwinder dies with it, so pointers from
    // Unwinder end there, while symbols live on with whoever shares them.
    if (kept_.size() > kPrograms) {
        kept_.pop_back();
    }
    return kept_.front();
}

bool ProgramCache::HasSymbols(const std::filesystem::path& path) const {
    // The path alone is not enough: a failed load leaves an entry without symbols.
    return std::any_of(kept_.begin(), kept_.end(),
                       [&](const Kept& kept) { return kept.path == path && kept.symbols; });
}

Result<std::shared_ptr<const DwarfSymbols>> ProgramCache::Symbols(const std::filesystem::path& path,
                                                                  const ElfFile& elf) {
    Kept& kept = Find(path);
    if (!kept.symbols) {
        auto loaded = DwarfSymbols::Load(elf);
        if (!loaded) {
            return loaded.error();
        }
        kept.symbols = std::move(*loaded);
    }
    return kept.symbols;
}

Result<fault::Unwinder*> ProgramCache::Unwinder(const std::filesystem::path& path, bool mProfile) {
    Kept& kept = Find(path);
    // An entry holds one unwinder, so asking with the other mProfile replaces it and ends the
    // pointer handed out before.
    if (!kept.unwinder || kept.mProfile != mProfile) {
        auto opened = fault::Unwinder::Open(path, mProfile);
        if (!opened) {
            return opened.error();
        }
        kept.unwinder = std::move(*opened);
        kept.mProfile = mProfile;
    }
    return kept.unwinder.get();
}

}  // namespace velto::input
