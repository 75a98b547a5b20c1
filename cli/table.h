// A plain text table: columns as wide as their widest cell, two blanks
// apart, no trailing blanks; cells pass TerminalSafe (host/text_escape.h).
#ifndef VELTO_CLI_TABLE_H
#define VELTO_CLI_TABLE_H

#include <string>
#include <vector>

namespace velto::cli {

std::string FormatTable(const std::vector<std::vector<std::string>>& rows);

}  // namespace velto::cli

#endif
