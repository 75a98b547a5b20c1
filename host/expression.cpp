// SPDX-License-Identifier: Apache-2.0
#include "host/expression.h"

#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "host/text.h"

namespace velto {
namespace {

// Target integer types (32-bit Arm: long is 4 bytes).
struct IntType {
    uint32_t size;
    bool isSigned;
};

// Accepts the words in several orders: "short unsigned int" sets base to "short", then the sign,
// and the final "int" changes nothing. A second sign word, "long long" or an unknown word gives
// none, as does an empty list.
std::optional<IntType> IntegerType(const std::vector<std::string_view>& words) {
    bool isUnsigned = false;
    bool isSigned = false;
    std::string_view base;
    for (std::string_view word : words) {
        if (word == "unsigned") {
            if (isUnsigned || isSigned)
                return std::nullopt;
            isUnsigned = true;
        } else if (word == "signed") {
            if (isUnsigned || isSigned)
                return std::nullopt;
            isSigned = true;
        } else if (word == "int" && (base == "short" || base == "long")) {
            // "short int", "long int"
        } else if (base.empty() &&
                   (word == "char" || word == "short" || word == "int" || word == "long")) {
            base = word;
        } else {
            return std::nullopt;
        }
    }
    if (base.empty()) {
        if (!isUnsigned && !isSigned)
            return std::nullopt;
        base = "int";  // "unsigned", "signed"
    }
    const uint32_t size = base == "char" ? 1 : base == "short" ? 2 : 4;
    // Plain char is unsigned on Arm.
    return IntType{size, base == "char" ? isSigned : !isUnsigned};
}

// A cursor over the expression. The token methods skip blanks first, and the words returned are
// views into the text, which must outlive them.
class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    void SkipBlanks() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
            ++pos_;
        }
    }
    bool AtEnd() {
        SkipBlanks();
        return pos_ == text_.size();
    }
    // Moves on only when the character matches, so a caller can probe for an optional token.
    bool Take(char c) {
        SkipBlanks();
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    std::string_view Word() {
        SkipBlanks();
        const size_t start = pos_;
        while (pos_ < text_.size() &&
               (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_')) {
            ++pos_;
        }
        const std::string_view word = text_.substr(start, pos_ - start);
        // A word cannot start with a digit; the position goes back so that Number can still read
        // it.
        if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) {
            pos_ = start;
            return {};
        }
        return word;
    }
    // Decimal or 0x hexadecimal, at most 32 bits.
    std::optional<uint32_t> Number() {
        SkipBlanks();
        int base = 10;
        if (text_.substr(pos_, 2) == "0x" || text_.substr(pos_, 2) == "0X") {
            base = 16;
            pos_ += 2;
        }
        // Held in 64 bits so that a step past 32 bits is seen before anything is lost: 4294967296
        // is refused, 4294967295 is accepted.
        uint64_t value = 0;
        size_t digits = 0;
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            const int digit = HexDigitValue(c);
            if (digit < 0 || digit >= base) {
                break;
            }
            value = value * base + static_cast<uint64_t>(digit);
            if (value > UINT32_MAX) {
                return std::nullopt;
            }
            ++pos_;
            ++digits;
        }
        // A letter straight after the digits ("0x12g", "10u") is not ours.
        if (digits == 0 ||
            (pos_ < text_.size() &&
             (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))) {
            return std::nullopt;
        }
        return static_cast<uint32_t>(value);
    }

  private:
    std::string_view text_;
    size_t pos_ = 0;
};

EvalResult Fail(EvalFailure failure, std::string message) {
    EvalResult result;
    result.failure = failure;
    result.message = std::move(message);
    return result;
}

EvalResult Success(Value value) {
    EvalResult result;
    result.ok = true;
    result.value = value;
    return result;
}

EvalResult Refused(std::string_view expression) {
    return Fail(EvalFailure::Refused, "cannot evaluate '" + std::string(expression) + "'");
}

// The size must be at most 8, the length of the buffer; callers pass 1, 2 or 4 from IntegerType,
// or a global's size already checked. The bits are not sign-extended here: StoreValue does that
// from isSigned.
EvalResult ReadValue(MemorySource& memory, uint32_t address, uint32_t size, bool isSigned,
                     std::string_view what) {
    std::array<uint8_t, 8> bytes{};
    // A read that succeeds but returns fewer bytes counts as unreadable, so no partial value gets
    // out.
    if (auto n = memory.Read(address, std::span(bytes.data(), size)); !n || *n != size) {
        return Fail(EvalFailure::Unreadable,
                    "memory of '" + std::string(what) + "' is not readable");
    }
    Value value{0, size, isSigned};
    // The first byte is the lowest: 34 12 gives 0x1234.
    for (uint32_t i = 0; i < size; ++i) {
        value.bits |= uint64_t{bytes[i]} << (8 * i);
    }
    return Success(value);
}

EvalResult Sizeof(Parser& p, std::string_view expression, const SymbolSource& symbols) {
    if (!p.Take('(')) {
        return Refused(expression);
    }
    std::vector<std::string_view> words;
    // The loop stops at the first character that starts no word, which must then be the closing
    // parenthesis.
    for (std::string_view word = p.Word(); !word.empty(); word = p.Word()) {
        words.push_back(word);
    }
    if (!p.Take(')') || !p.AtEnd() || words.empty()) {
        return Refused(expression);
    }
    // Base types are answered without the symbols. The result is itself a 4-byte unsigned value,
    // whatever the size of the type measured.
    if (const auto type = IntegerType(words)) {
        return Success(Value{type->size, 4, false});
    }
    std::string_view name;
    // The keyword is dropped for the look-up: "struct foo" asks for "foo", just as "foo" alone
    // does.
    if (words.size() == 2 && (words[0] == "struct" || words[0] == "union")) {
        name = words[1];
    } else if (words.size() == 1) {
        name = words[0];
    } else {
        return Refused(expression);
    }
    const auto size = symbols.TypeSize(name);
    if (!size) {
        return Fail(EvalFailure::Unknown, "no type '" + std::string(name) + "'");
    }
    return Success(Value{*size, 4, false});
}

// *((T*)ADDRESS) or *(T*)ADDRESS; the leading '*' is taken.
EvalResult Dereference(Parser& p, std::string_view expression, MemorySource& memory) {
    if (!p.Take('(')) {
        return Refused(expression);
    }
    // In *((int*)0x20000000) the second parenthesis is taken here, so one more must close after
    // the address. In *(int*)0x20000000 the next character is a letter, nothing is taken, and the
    // text must end after the number.
    const bool outer = p.Take('(');  // else the parenthesis taken is the cast's
    std::vector<std::string_view> words;
    for (std::string_view word = p.Word(); !word.empty(); word = p.Word()) {
        words.push_back(word);
    }
    const auto type = IntegerType(words);
    // No words, or a word that is not part of an integer type, is refused here, so a pointer to a
    // structure is never read.
    if (!type || !p.Take('*') || !p.Take(')')) {
        return Refused(expression);
    }
    const auto address = p.Number();
    if (!address || (outer && !p.Take(')')) || !p.AtEnd()) {
        return Refused(expression);
    }
    return ReadValue(memory, *address, type->size, type->isSigned, expression);
}

}  // namespace

EvalResult Evaluate(std::string_view expression, const SymbolSource& symbols,
                    MemorySource& memory) {
    Parser p(expression);
    if (p.Take('*')) {
        return Dereference(p, expression, memory);
    }
    const std::string_view word = p.Word();
    if (word.empty()) {
        return Refused(expression);
    }
    // Tested before the symbol look-up, so "sizeof" is never taken for a global's name.
    if (word == "sizeof") {
        return Sizeof(p, expression, symbols);
    }
    // Anything after the name, such as "a + 1" or "a.b", is refused before the symbols are asked.
    if (!p.AtEnd()) {
        return Refused(expression);
    }
    const auto global = symbols.Global(word);
    if (!global) {
        return Fail(EvalFailure::Unknown, "no symbol '" + std::string(word) + "'");
    }
    // Keeps the read within ReadValue's 8-byte buffer and rejects a global of size 0.
    if (global->size == 0 || global->size > 8) {
        return Fail(EvalFailure::Unknown,
                    std::string("'").append(word).append("' is not a value of 1 to 8 bytes"));
    }
    // A global is read as unsigned, so StoreValue widens it with zeros.
    return ReadValue(memory, global->value, global->size, false, word);
}

void StoreValue(const Value& value, std::span<uint8_t> out) {
    uint64_t bits = value.bits;
    // A full 8-byte value skips this step, since shifting a 64-bit number by 64 is undefined. Bits
    // above the value's size are cleared before the sign is looked at.
    if (value.size < 8) {
        const uint64_t mask = (uint64_t{1} << (8 * value.size)) - 1;
        bits &= mask;
        // Copies the sign bit upwards: a signed one-byte 0xFF written to four bytes gives FF FF FF
        // FF, an unsigned one FF 00 00 00.
        if (value.isSigned && (bits >> (8 * value.size - 1)) != 0) {
            bits |= ~mask;
        }
    }
    const bool negative = value.isSigned && (bits >> 63) != 0;
    for (size_t i = 0; i < out.size(); ++i) {
        // Bytes past the eighth repeat the sign, as a shift by 64 or more is not allowed. A
        // shorter out keeps the low bytes.
        out[i] = i < 8 ? static_cast<uint8_t>(bits >> (8 * i)) : (negative ? 0xFF : 0x00);
    }
}

}  // namespace velto
