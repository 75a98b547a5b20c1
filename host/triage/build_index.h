// The programs of a folder by GNU build ID: each ELF program (not a core)
// under the folder, looked at once, so that each dump finds the build it
// came from by the build ID its core names.
#ifndef VELTO_HOST_TRIAGE_BUILD_INDEX_H
#define VELTO_HOST_TRIAGE_BUILD_INDEX_H

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "host/result.h"

namespace velto::triage {

class BuildIndex {
  public:
    // Every regular file under dir (its subfolders too) that is a 32-bit
    // ELF program with a build ID. Files that are not ELF, cores and
    // programs without a build ID are passed over; two programs with one
    // build ID keep the first by path, with a warning. Errors: dir cannot
    // be read.
    static Result<BuildIndex> Scan(const std::filesystem::path& dir,
                                   std::vector<std::string>& warnings);

    std::optional<std::filesystem::path> Find(const std::string& buildId) const;
    size_t Size() const { return programs_.size(); }

  private:
    std::map<std::string, std::filesystem::path> programs_;
};

}  // namespace velto::triage

#endif
