// SPDX-License-Identifier: Apache-2.0
// The programs of a folder by GNU build ID: each ELF program (not a core)
// under the folder, looked at once, so that each dump finds the build it
// came from by the build ID its core names.
#ifndef VELTO_HOST_TRIAGE_BUILD_INDEX_H
#define VELTO_HOST_TRIAGE_BUILD_INDEX_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "host/result.h"

namespace velto::triage {

class BuildIndex {
  public:
    // Every regular file under dir (its subfolders too) that is a 32-bit
    // ELF program, by its build ID (those without one apart). Files that
    // are not ELF and cores are passed over; two programs with one build ID
    // keep the first by path, with a warning. Errors: dir cannot be read.
    static Result<BuildIndex> Scan(const std::filesystem::path& dir,
                                   std::vector<std::string>& warnings);

    std::optional<std::filesystem::path> Find(const std::string& buildId) const;
    // A program without a build ID whose image over [start, end) has the
    // hash that the capture wrote in place of one (identity::ImageBuildId);
    // each program's hash of a range is computed once.
    std::optional<std::filesystem::path> FindByImage(const std::string& hash, uint32_t start,
                                                     uint32_t end);
    size_t Size() const { return programs_.size() + unnamed_.size(); }

  private:
    std::map<std::string, std::filesystem::path> programs_;
    std::vector<std::filesystem::path> unnamed_;  // programs without a build ID
    std::map<std::tuple<size_t, uint32_t, uint32_t>, std::string> hashes_;  // by unnamed_ index
};

}  // namespace velto::triage

#endif
