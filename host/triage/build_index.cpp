// SPDX-License-Identifier: Apache-2.0
#include "host/triage/build_index.h"
#include "host/file_error.h"

#include <elf.h>

#include <algorithm>
#include <fstream>
#include <system_error>

#include "host/elf_file.h"
#include "host/fault/fault_context.h"
#include "host/identity/build_identity.h"

namespace velto::triage {
namespace {

// The first bytes of an ELF file, read before the whole file is.
bool LooksLikeElf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    char magic[SELFMAG] = {};
    // A file shorter than the magic fails the read and so counts as not ELF.
    return in.read(magic, SELFMAG) && std::equal(magic, magic + SELFMAG, ELFMAG);
}

}  // namespace

// Works in two passes: it gathers the paths, then opens them in sorted order. Each program lands
// in programs_ by its build ID or, without one, in unnamed_.
Result<BuildIndex> BuildIndex::Scan(const std::filesystem::path& dir,
                                    std::vector<std::string>& warnings) {
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        return MakeError(Errc::kNotFound, "'" + dir.string() + "' is not a folder");
    }
    std::vector<std::filesystem::path> files;
    std::filesystem::recursive_directory_iterator it(
        dir, std::filesystem::directory_options::skip_permission_denied, ec);
    if (ec) {
        return MakeError(Errc::kIo, FileError("read", dir.string(), ec));
    }
    for (; it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            return MakeError(Errc::kIo, FileError("read", dir.string(), ec));
        }
        if (it->is_regular_file(ec)) {
            files.push_back(it->path());
        }
    }
    // Directory order is unspecified. Sorting makes the choice between two programs of one build
    // ID, and the order of unnamed_, the same on each run.
    std::sort(files.begin(), files.end());
    BuildIndex index;
    for (const std::filesystem::path& file : files) {
        if (!LooksLikeElf(file)) {
            continue;
        }
        auto elf = ElfFile::Open(file);
        if (!elf || elf->Type() == ET_CORE) {
            // Files that cannot be opened as ELF are passed over without a warning, so one damaged
            // file does not stop the scan.
            continue;
        }
        auto id = identity::ReadBuildId(*elf);
        if (!id) {
            continue;
        }
        // Two levels: the Result above tells a failed read, and the optional inside it tells a
        // program that simply has no build ID.
        if (!*id) {
            index.unnamed_.push_back(file);
            continue;
        }
        // try_emplace leaves an existing entry as it is, so on a duplicate at->second is the
        // earlier path, the one the warning names as used.
        auto [at, fresh] = index.programs_.try_emplace(**id, file);
        if (!fresh) {
            warnings.push_back("'" + file.string() + "' has the build ID of '" +
                               at->second.string() + "' (" + **id + "); the latter is used");
        }
    }
    return index;
}

std::optional<std::filesystem::path> BuildIndex::Find(const std::string& buildId) const {
    const auto it = programs_.find(buildId);
    if (it == programs_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::optional<std::filesystem::path> BuildIndex::FindByImage(const std::string& hash,
                                                             uint32_t start, uint32_t end) {
    // hashes_ is keyed by position in unnamed_, so that vector must not be reordered or shortened
    // once hashes exist. The range is part of the key because the same program hashes differently
    // over another range.
    for (size_t i = 0; i < unnamed_.size(); ++i) {
        auto [it, fresh] = hashes_.try_emplace({i, start, end});
        if (fresh) {
            auto elf = ElfFile::Open(unnamed_[i]);
            auto image =
                elf ? identity::ImageBuildId(*elf, {start, end}) : Result<std::string>(elf.error());
            // A failure is stored too, so a program that cannot be hashed over this range is not
            // opened again for each dump.
            it->second = image ? *image : std::string();
        }
        if (it->second == hash) {
            return unnamed_[i];
        }
    }
    return std::nullopt;
}

}  // namespace velto::triage
