// SPDX-License-Identifier: Apache-2.0
// Fuzzes the bounded formatter against a reference model of its rules.
//
// Input: the buffer size, then either one of the formats the plug-in uses or
// an arbitrary format, then the argument values (32-bit numbers and strings).
// Checks: the output is exactly the longest beginning of the full text that
// fits into size - 1 characters, the result is its length, a zero byte ends
// it, and no byte past the zero is touched. The buffer is allocated to the
// exact size, so AddressSanitizer catches any write past it.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin/fmt.h"

namespace {

// The formats the plug-in passes, plus fixed texts without a conversion.
constexpr const char* kSystemFormats[] = {
    "%s",
    "%u",
    "%d",
    "%X",
    "r%u",
    "*((char*)0x%X)",
    "%u / %u @ 0x%X",
    "N/A @ 0x%X",
    "Ready",
    "Waiting (mailbox is empty)",
};
constexpr size_t kSystemFormatCount = sizeof(kSystemFormats) / sizeof(kSystemFormats[0]);

// Most arguments one call passes; formats with more conversions are cut
// before the first conversion that would need one more.
constexpr int kMaxArgs = 6;

enum ArgKind : uint8_t { kInt, kString };

struct Args {
    std::array<uint32_t, kMaxArgs> numbers{};
    std::array<std::string, kMaxArgs> strings;
};

// Reference text, stopped once it is longer than `limit` (the rest would be
// cut anyway). Returns the kinds of the arguments the format consumes and the
// length of the format that needs at most kMaxArgs of them.
struct Reference {
    std::string text;
    std::vector<ArgKind> kinds;
    size_t formatLength = 0;
};

void PutDigits(std::string& out, uint32_t value, uint32_t base, uint32_t width, size_t limit) {
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789ABCDEF"[value % base]);
        value /= base;
    } while (value != 0);
    // Leading zeros, no more than reach past the limit.
    const size_t pad = width > digits.size() ? width - digits.size() : 0;
    out.append(std::min(pad, limit + 1), '0');
    out += digits;
}

Reference Model(const char* format, const Args& args, size_t limit) {
    Reference ref;
    const char* p = format;
    int next = 0;  // argument index
    while (*p != '\0') {
        if (ref.text.size() > limit) {
            ref.text.resize(limit + 1);
        }
        if (*p != '%') {
            ref.text += *p++;
            continue;
        }
        const char* start = p;
        ++p;
        if (*p == '.') {
            ++p;
        }
        uint32_t width = 0;
        while (*p >= '0' && *p <= '9') {
            width = width < 1000000 ? width * 10 + static_cast<uint32_t>(*p - '0') : width;
            ++p;
        }
        while (*p == 'l') {
            ++p;
        }
        const char c = *p;
        if (c == '\0') {
            break;
        }
        ++p;
        const bool consumes = std::strchr("duxXpcs", c) != nullptr;
        if (consumes && next == kMaxArgs) {
            ref.formatLength = static_cast<size_t>(start - format);
            return ref;
        }
        switch (c) {
            case 'd': {
                const int32_t v = static_cast<int32_t>(args.numbers[next]);
                uint32_t magnitude = static_cast<uint32_t>(v);
                if (v < 0) {
                    ref.text += '-';
                    magnitude = 0u - magnitude;
                }
                PutDigits(ref.text, magnitude, 10, width, limit);
                break;
            }
            case 'u':
                PutDigits(ref.text, args.numbers[next], 10, width, limit);
                break;
            case 'x':
            case 'X':
                PutDigits(ref.text, args.numbers[next], 16, width, limit);
                break;
            case 'p':
                PutDigits(ref.text, args.numbers[next], 16, 8, limit);
                break;
            case 'c':
                ref.text += static_cast<char>(args.numbers[next]);
                break;
            case 's':
                ref.text += args.strings[next].c_str();
                break;
            default:
                break;
        }
        if (consumes) {
            ref.kinds.push_back(c == 's' ? kString : kInt);
            ++next;
        }
    }
    ref.formatLength = static_cast<size_t>(p - format);
    return ref;
}

// Calls FMT_Print with arguments of the kinds the format consumes, built up
// one at a time so every argument has the type its conversion reads.
template <typename... A>
int Call(char* buffer, int size, const char* format, const std::vector<ArgKind>& kinds,
         const Args& args, A... pack) {
    constexpr size_t index = sizeof...(A);
    if constexpr (index < kMaxArgs) {
        if (index < kinds.size()) {
            if (kinds[index] == kString) {
                return Call(buffer, size, format, kinds, args, pack...,
                            args.strings[index].c_str());
            }
            return Call(buffer, size, format, kinds, args, pack...,
                        static_cast<unsigned int>(args.numbers[index]));
        }
    }
    return FMT_Print(buffer, size, format, pack...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
    FuzzedDataProvider input(data, length);
    const int size = input.ConsumeIntegralInRange<int>(1, 300);
    const uint8_t choice = input.ConsumeIntegral<uint8_t>();
    std::string format =
        choice < kSystemFormatCount ? kSystemFormats[choice] : input.ConsumeRandomLengthString(200);
    Args args;
    for (int i = 0; i < kMaxArgs; ++i) {
        args.numbers[i] = input.ConsumeIntegral<uint32_t>();
        args.strings[i] = input.ConsumeRandomLengthString(120);
    }

    const size_t limit = static_cast<size_t>(size);
    Reference ref = Model(format.c_str(), args, limit);
    format.resize(ref.formatLength);  // at most kMaxArgs conversions left
    const std::string& full = ref.text;

    // A heap block of exactly `size` bytes: any write past it is an
    // AddressSanitizer report.
    constexpr char kUntouched = '\x5A';
    char* buffer = static_cast<char*>(std::malloc(limit));
    std::memset(buffer, kUntouched, limit);

    const int result = Call(buffer, size, format.c_str(), ref.kinds, args);

    const size_t expected = std::min(full.size(), limit - 1);
    if (result != static_cast<int>(expected)) {
        std::abort();
    }
    if (std::memcmp(buffer, full.data(), expected) != 0 || buffer[expected] != '\0') {
        std::abort();
    }
    for (size_t i = expected + 1; i < limit; ++i) {
        if (buffer[i] != kUntouched) {
            std::abort();
        }
    }
    std::free(buffer);
    return 0;
}
