// SPDX-License-Identifier: Apache-2.0
// Files of text lines that velto reads back (velto top's recordings, velto
// triage's lines): each line bounded, and a binary file told apart from
// text so that it is said to be one, not met as a parser's error per line.
#ifndef VELTO_HOST_TEXT_LINES_H
#define VELTO_HOST_TEXT_LINES_H

#include <algorithm>
#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include "host/result.h"

namespace velto {

// Reads the next line (without its newline) of at most max bytes; false at
// the end of the input. A longer line is an error, and line then holds its
// first max bytes.
inline Result<bool> ReadBoundedLine(std::istream& in, std::string& line, std::size_t max) {
    line.clear();
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
        if (c == '\n') {
            return true;
        }
        if (line.size() >= max) {
            return MakeError(Errc::kInput,
                             "a line longer than " + std::to_string(max >> 20) + " MiB");
        }
        line += static_cast<char>(c);
    }
    return !line.empty();
}

// Bytes that no line of text holds (controls other than tab, carriage
// return and escape): a binary file read as lines.
inline bool LooksBinary(std::string_view line) {
    return std::ranges::any_of(line, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 && byte != '\t' && byte != '\r' && byte != 0x1b;
    });
}

}  // namespace velto

#endif
