#include "cli/table.h"

#include <algorithm>

#include "host/text_escape.h"

namespace velto::cli {
namespace {

// Columns on the terminal: one per character of well-formed UTF-8 (what
// TerminalSafe leaves), so that names with accents still line up.
size_t Width(const std::string& text) {
    return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

}  // namespace

std::string FormatTable(const std::vector<std::vector<std::string>>& rows) {
    // Cells hold target text (task names): no byte of it reaches the
    // terminal as a control.
    std::vector<std::vector<std::string>> shown;
    std::vector<size_t> widths;
    for (const auto& row : rows) {
        auto& cells = shown.emplace_back();
        widths.resize(std::max(widths.size(), row.size()));
        for (size_t i = 0; i < row.size(); ++i) {
            cells.push_back(TerminalSafe(row[i]));
            widths[i] = std::max(widths[i], Width(cells.back()));
        }
    }
    std::string out;
    for (const auto& row : shown) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) {
                line.append(widths[i] - Width(row[i]) + 2, ' ');
            }
        }
        while (!line.empty() && line.back() == ' ') {
            line.pop_back();
        }
        out += line + '\n';
    }
    return out;
}

}  // namespace velto::cli
