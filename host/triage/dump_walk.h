// SPDX-License-Identifier: Apache-2.0
// The dumps velto triage is given, one path at a time: files as named,
// folders as what they hold (their subfolders too, in the order the file
// system lists them), so that no list of every dump is ever held. Nothing
// under a folder is passed over in silence: an entry that is not a dump (a
// FIFO, a device, a socket, a symbolic link to nothing, to a folder or in
// a loop) and a subfolder that cannot be read come as paths of their own,
// and WhyNotADump tells their line what they are; the walk goes on past
// them. Nothing is opened to tell, a FIFO least of all.
#ifndef VELTO_HOST_TRIAGE_DUMP_WALK_H
#define VELTO_HOST_TRIAGE_DUMP_WALK_H

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velto::triage {

class DumpWalk {
  public:
    explicit DumpWalk(const std::vector<std::string>& inputs) : inputs_(inputs) {}

    // The next path; none at the end.
    std::optional<std::string> Next();
    // The folders that could not be read, whole or in part, with why.
    const std::vector<std::string>& Errors() const { return errors_; }

  private:
    const std::vector<std::string>& inputs_;
    std::size_t next_ = 0;
    std::vector<std::filesystem::directory_iterator> folders_;  // the open ones, innermost last
    std::vector<std::string> errors_;
};

// Why a path is no dump to read, without opening it: none for a regular
// file or a symbolic link to one (whose reading may still fail). An error
// is something that should be readable and is not (a folder); the rest
// are skipped as not dumps.
struct NotADump {
    std::string reason;
    bool error = false;
};
std::optional<NotADump> WhyNotADump(const std::string& path);

}  // namespace velto::triage

#endif
