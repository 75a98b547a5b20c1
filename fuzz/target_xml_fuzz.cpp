// SPDX-License-Identifier: Apache-2.0
// Fuzzes the GDB client's target-description parser: the XML a stub sends
// with qXfer:features:read, and the annexes it includes, from the input.
//
// Checks: no crash, hang or sanitizer report; a description that parses
// has its registers sorted by number without duplicates, each with a name
// and a bit size, and every one of them is found by its name and number.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <map>
#include <string>

#include "fuzz/require.h"
#include "host/gdb/target_description.h"

namespace gdb = velto::gdb;
using velto::Errc;
using velto::MakeError;
using velto::Result;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    FuzzedDataProvider in(data, length);
    // Up to three annexes by name; the rest of the input is target.xml.
    std::map<std::string, std::string, std::less<>> annexes;
    const int count = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < count; ++i) {
        std::string name = in.ConsumeRandomLengthString(24);
        annexes[std::move(name)] = in.ConsumeRandomLengthString(2000);
    }
    const std::string xml = in.ConsumeRemainingBytesAsString();
    int loads = 0;
    const gdb::AnnexLoader loader = [&](std::string_view annex) -> velto::Result<std::string> {
        Require(++loads <= 10000);  // includes are bounded
        const auto it = annexes.find(annex);
        if (it == annexes.end()) {
            return velto::MakeError(velto::Errc::kTargetError, "no annex " + std::string(annex));
        }
        return it->second;
    };
    auto description = gdb::ParseTargetDescription(xml, loader);
    if (!description) {
        return 0;
    }
    const auto& registers = description->registers;
    for (size_t i = 0; i < registers.size(); ++i) {
        Require(!registers[i].name.empty() && registers[i].bitsize != 0);
        Require(i == 0 || registers[i - 1].regnum < registers[i].regnum);
        Require(description->FindRegnum(registers[i].regnum) == &registers[i]);
        Require(description->Find(registers[i].name) != nullptr);
    }
    return 0;
}
