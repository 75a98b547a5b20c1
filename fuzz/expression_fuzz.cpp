// SPDX-License-Identifier: Apache-2.0
// Fuzzes the host's expression evaluator with arbitrary texts over a target
// whose symbols, types and memory come from the input.
//
// Checks: no crash or sanitizer report; a success carries a value of 1 to 8
// bytes whose bits fit its size; a failure carries a message; evaluating the
// same text again gives the same answer; StoreValue writes exactly the
// buffer it is given, for every size from 0 to 8.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fuzz/require.h"
#include "host/expression.h"
#include "host/memory_source.h"
#include "host/target.h"

namespace {

class FuzzSymbols final : public velto::SymbolSource {
  public:
    std::map<std::string, velto::Extent, std::less<>> globals;
    std::map<std::pair<std::string, std::string>, velto::Extent> members;
    std::map<std::string, uint32_t, std::less<>> types;

    std::optional<velto::Extent> Global(std::string_view name) const override {
        const auto it = globals.find(name);
        return it == globals.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<velto::Extent> Member(std::string_view type,
                                        std::string_view member) const override {
        const auto it = members.find({std::string(type), std::string(member)});
        return it == members.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<uint32_t> TypeSize(std::string_view type) const override {
        const auto it = types.find(type);
        return it == types.end() ? std::nullopt : std::optional(it->second);
    }
};

class FuzzMemory final : public velto::MemorySource {
  public:
    uint32_t base = 0;
    std::vector<uint8_t> bytes;

    // Stops at the end of the 32-bit address space, as every source does.
    velto::Result<size_t> Read(uint32_t address, std::span<uint8_t> out) override {
        size_t done = 0;
        for (; done < out.size() && uint64_t{address} + done <= UINT32_MAX; ++done) {
            const uint32_t offset = address + static_cast<uint32_t>(done) - base;
            if (offset >= bytes.size()) {
                break;
            }
            out[done] = bytes[offset];
        }
        return done;
    }
};

// Names the plug-in asks for, so that valid expressions come up often.
constexpr const char* kNames[] = {"OS_Version", "OS_TASK_STRUCT", "OS_Global", "x", "int", "char"};

std::string Name(FuzzedDataProvider& in) {
    return in.ConsumeBool() ? kNames[in.ConsumeIntegralInRange<size_t>(0, 5)]
                            : in.ConsumeRandomLengthString(16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    FuzzedDataProvider in(data, length);
    FuzzSymbols symbols;
    const int globals = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < globals; ++i) {
        const std::string name = Name(in);
        symbols.globals[name] = {in.ConsumeIntegral<uint32_t>(),
                                 in.ConsumeIntegralInRange<uint32_t>(0, 16)};
    }
    const int types = in.ConsumeIntegralInRange<int>(0, 3);
    for (int i = 0; i < types; ++i) {
        const std::string name = Name(in);
        symbols.types[name] = in.ConsumeIntegral<uint32_t>();
    }
    FuzzMemory memory;
    memory.base = in.ConsumeBool() ? 0x20000000 : in.ConsumeIntegral<uint32_t>();
    memory.bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 64));
    const std::string expression = in.ConsumeRemainingBytesAsString();

    const velto::EvalResult first = velto::Evaluate(expression, symbols, memory);
    if (first.ok) {
        Require(first.value.size >= 1 && first.value.size <= 8);
        Require(first.value.size == 8 || first.value.bits >> (8 * first.value.size) == 0);
    } else {
        Require(!first.message.empty());
    }
    const velto::EvalResult second = velto::Evaluate(expression, symbols, memory);
    Require(second.ok == first.ok && second.value.bits == first.value.bits &&
            second.value.size == first.value.size && second.failure == first.failure);

    if (first.ok) {
        for (size_t size = 0; size <= 8; ++size) {
            // An exact heap block: a write past it is an AddressSanitizer report.
            auto* out = static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size));
            velto::StoreValue(first.value, std::span<uint8_t>(out, size));
            // The low bytes are the value's, little-endian.
            for (size_t i = 0; i < size && i < first.value.size; ++i) {
                Require(out[i] == static_cast<uint8_t>(first.value.bits >> (8 * i)));
            }
            std::free(out);
        }
    }
    return 0;
}
