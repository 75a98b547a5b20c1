// SPDX-License-Identifier: Apache-2.0
#include "host/gdb/memory_map.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "host/text.h"

namespace velto::gdb {
namespace {

// The value of attribute name="…" (or '…') inside one tag's text.
std::optional<std::string_view> Attribute(std::string_view tag, std::string_view name) {
    // A hit that fails the checks below, such as the name inside a longer word, moves the search
    // on by the name's length, so a later hit in the same tag can still match.
    for (size_t at = 0; (at = tag.find(name, at)) != std::string_view::npos; at += name.size()) {
        // A whole attribute name: preceded by a space, followed by '='.
        const bool starts = at > 0 && (tag[at - 1] == ' ' || tag[at - 1] == '\t' ||
                                       tag[at - 1] == '\n' || tag[at - 1] == '\r');
        size_t eq = at + name.size();
        while (eq < tag.size() && tag[eq] == ' ')
            ++eq;
        if (!starts || eq >= tag.size() || tag[eq] != '=')
            continue;
        size_t open = eq + 1;
        while (open < tag.size() && tag[open] == ' ')
            ++open;
        // Once a whole name and its '=' are found the search is over: an unquoted value gives
        // nullopt rather than a look at later hits.
        if (open >= tag.size() || (tag[open] != '"' && tag[open] != '\''))
            return std::nullopt;
        // The value ends at the same kind of quote that opened it, so the other kind may stand
        // inside.
        const size_t close = tag.find(tag[open], open + 1);
        if (close == std::string_view::npos)
            return std::nullopt;
        return tag.substr(open + 1, close - open - 1);
    }
    return std::nullopt;
}

}  // namespace

Result<std::vector<ByteRange>> ParseMemoryMap(std::string_view xml) {
    if (xml.find("<memory-map") == std::string_view::npos) {
        return MakeError(Errc::kMalformed, "the memory map is not a <memory-map> document");
    }
    std::vector<ByteRange> out;
    constexpr uint64_t kSpaceEnd = uint64_t{1} << 32;
    for (size_t at = 0; (at = xml.find("<memory", at)) != std::string_view::npos;) {
        const size_t end = xml.find('>', at);
        if (end == std::string_view::npos)
            return MakeError(Errc::kMalformed, "the memory map has an unfinished element");
        std::string_view tag = xml.substr(at, end - at);
        // Resuming at the '>' guarantees progress, also for the elements skipped below.
        at = end;
        // The root element matches the "<memory" search too, so it has to be told apart here.
        if (tag.starts_with("<memory-map"))
            continue;
        const auto type = Attribute(tag, "type");
        // The type is judged first, so an element of another type is skipped even when its start
        // or length is missing.
        if (!type || (*type != "ram" && *type != "rom" && *type != "flash"))
            continue;
        const auto start = Attribute(tag, "start");
        const auto length = Attribute(tag, "length");
        const auto from = start ? ParseNumber<uint64_t>(*start) : std::nullopt;
        const auto size = length ? ParseNumber<uint64_t>(*length) : std::nullopt;
        if (!from || !size)
            return MakeError(Errc::kMalformed, "a memory element without start or length");
        // Plain values from here on: GCC 12 at -Os takes the optionals'
        // values for possibly uninitialised.
        const uint64_t first = from.value_or(0);
        const uint64_t bytes = size.value_or(0);
        if (first >= kSpaceEnd || bytes == 0)
            continue;
        // The inner min keeps the sum from overflowing 64 bits; the outer one cuts at 4 GiB. Start
        // 0xFFFFF000 with length 0x2000 ends at 0x100000000, leaving 0x1000 bytes.
        const uint64_t to = std::min(first + std::min(bytes, kSpaceEnd), kSpaceEnd);
        // A full 4 GiB does not fit the 32-bit size, so it is clamped to 0xFFFFFFFF.
        out.push_back({static_cast<uint32_t>(first),
                       static_cast<uint32_t>(std::min<uint64_t>(to - first, 0xFFFFFFFFu))});
    }
    // Ranges keep the document's order, neither sorted nor joined, and a map without matching
    // elements gives an empty list, not an error.
    return out;
}

}  // namespace velto::gdb
