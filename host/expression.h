// SPDX-License-Identifier: Apache-2.0
// The expressions a host evaluates for the plug-in:
//   sizeof(TYPE)          TYPE a typedef, structure tag ("struct X" too) or base type
//   NAME                  a global variable's value, read with its size (1 to 8 bytes)
//   *((T*)ADDRESS)        T one of char, short, int, long, their signed and
//                         unsigned forms; ADDRESS decimal or 0x hexadecimal
// (blanks allowed between tokens; the outer parentheses of the last form
// may be left out). Anything else is refused, never guessed.
#ifndef VELTO_HOST_EXPRESSION_H
#define VELTO_HOST_EXPRESSION_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "host/target.h"

namespace velto {

struct Value {
    uint64_t bits = 0;  // the value's bytes, little-endian, in the low `size` bytes
    uint32_t size = 0;  // 1 to 8
    bool isSigned = false;
};

enum class EvalFailure {
    Refused,     // not an expression of the forms above
    Unknown,     // no such symbol or type, or a value that cannot be read as one
    Unreadable,  // the memory it needs is not readable
};

struct EvalResult {
    bool ok = false;
    Value value;
    EvalFailure failure = EvalFailure::Refused;
    std::string message;
};

EvalResult Evaluate(std::string_view expression, const SymbolSource& symbols, MemorySource& memory);

// Writes value into out as a little-endian integer of out.size() bytes,
// widened (sign-extended for signed values) or cut to that size.
void StoreValue(const Value& value, std::span<uint8_t> out);

}  // namespace velto

#endif
