// SPDX-License-Identifier: Apache-2.0
// The register list of a GDB target description (target.xml and the files
// it includes): names, sizes and register numbers in the stub's numbering.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/result.h"

namespace velto::gdb {

struct RegisterInfo {
    std::string name;
    uint32_t bitsize = 0;
    uint32_t regnum = 0;
    std::string type;     // "int", "code_ptr", "ieee_single", ...; may be empty
    std::string group;    // may be empty
    std::string feature;  // name of the enclosing <feature>
};

struct TargetDescription {
    std::string architecture;             // e.g. "arm"; may be empty
    std::vector<RegisterInfo> registers;  // sorted by regnum
    // The documents as the stub served them, by annex: "target.xml" and
    // each file it includes.
    std::map<std::string, std::string, std::less<>> files;

    const RegisterInfo* Find(std::string_view name) const;  // case-insensitive
    const RegisterInfo* FindRegnum(uint32_t regnum) const;
};

// Fetches an included annex ("arm-m-profile.xml") by name.
using AnnexLoader = std::function<Result<std::string>(std::string_view annex)>;

// Parses a target description; <xi:include href="..."/> elements are loaded
// through the loader and expanded in place (at most 8 levels, no cycles).
// Registers without regnum take the previous register's number plus one, as
// gdb numbers them; a duplicate number or a register without name or bitsize
// is an error.
Result<TargetDescription> ParseTargetDescription(std::string_view xml, const AnnexLoader& loader);

// target.xml with an <osabi> element naming osabi where the description
// names none (after <architecture>, where the format puts it); otherwise,
// and for text that holds no <target> element, the text as it is.
std::string WithOsAbi(std::string_view xml, std::string_view osabi);

// The description as one target.xml, with no includes: a <feature> per run
// of registers of one feature, each register with its number.
std::string TargetXml(const TargetDescription& description);

}  // namespace velto::gdb
