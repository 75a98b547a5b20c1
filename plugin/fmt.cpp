// SPDX-License-Identifier: Apache-2.0
// Bounded text formatter: every text the plug-in builds goes through here.
//
// Output is cut to the buffer (size - 1 characters and a terminating zero);
// characters that do not fit are dropped while the scan goes on, so later
// conversions still consume their arguments. Integer conversions take 32-bit
// values, widths pad with zeros only, hexadecimal digits are uppercase, and
// unrecognised conversions are dropped without consuming an argument.
#include "plugin/fmt.h"

#include <bit>
#include <cstdint>

#include "plugin/fmt_internal.h"

namespace {

constexpr char FMT_DIGITS[] = "0123456789ABCDEF";

// The longest text a 32-bit value has in base 10 or 16.
constexpr int FMT_MAX_DIGITS = 10;

// How many digits value has in the base (at least one).
template <uint32_t BASE>
int FMT_DigitCount(uint32_t value) {
    if constexpr (BASE == 16) {
        return (std::bit_width(value | 1u) + 3) / 4;
    } else {
        int count = 1;
        for (uint64_t power = 10; count < FMT_MAX_DIGITS && value >= power; power *= 10) {
            ++count;
        }
        return count;
    }
}

// Writes value's count digits backwards, ending just before end. The base is
// a constant so that the division becomes a multiplication or a shift.
template <uint32_t BASE>
void FMT_WriteDigits(char* end, uint32_t value) {
    do {
        *--end = FMT_DIGITS[value % BASE];
        value /= BASE;
    } while (value != 0);
}

// Stores c at next when it lies before last (where the terminating zero
// goes); otherwise c is dropped. Returns where the next character goes.
char* FMT_PutChar(char* next, const char* last, char c) {
    if (next < last) {
        *next++ = c;
    }
    return next;
}

// Appends value's digits, zero-padded to width, at next; characters are
// stored only before last (where the terminating zero goes), the rest is
// dropped, so a huge width costs no more than the room left. Returns where
// the next character goes.
template <uint32_t BASE>
char* FMT_PutNumber(char* next, char* last, uint32_t value, int width) {
    const int count = FMT_DigitCount<BASE>(value);
    for (; width > count && next < last; --width) {
        *next++ = '0';
    }
    if (last - next >= count) {
        FMT_WriteDigits<BASE>(next + count, value);
        return next + count;
    }
    // Only the leading digits fit.
    char digits[FMT_MAX_DIGITS];
    FMT_WriteDigits<BASE>(digits + count, value);
    for (const char* d = digits; next < last; ++d) {
        *next++ = *d;
    }
    return next;
}

}  // namespace

void FMT_PutUnsigned(FMT_OUTPUT* out, uint32_t value, uint32_t base, int width) {
    if (base != 10 && base != 16) {
        return;
    }
    const int room = out->size - 1 - out->position;
    if (room <= 0) {
        return;
    }
    char* const next = out->buffer + out->position;
    char* const end = base == 16 ? FMT_PutNumber<16>(next, next + room, value, width)
                                 : FMT_PutNumber<10>(next, next + room, value, width);
    out->position += static_cast<int>(end - next);
}

int FMT_PrintV(char* buffer, int size, const char* format, va_list args) {
    // Callers always pass a buffer of at least one byte; anything else gets
    // nothing written rather than a write outside the buffer.
    if (buffer == nullptr || size < 1 || format == nullptr) {
        return 0;
    }
    char* next = buffer;
    char* const last = buffer + (size - 1);
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            next = FMT_PutChar(next, last, *p++);
            continue;
        }
        ++p;
        if (*p == '.') {
            ++p;
        }
        int width = 0;
        while (*p >= '0' && *p <= '9') {
            // Saturate: a width this large pads past any buffer anyway.
            if (width < 100000) {
                width = width * 10 + (*p - '0');
            }
            ++p;
        }
        while (*p == 'l') {
            ++p;
        }
        const char conversion = *p;
        if (conversion == '\0') {
            break;
        }
        ++p;
        switch (conversion) {
            case 'd': {
                const int32_t v = static_cast<int32_t>(va_arg(args, int));
                uint32_t magnitude = static_cast<uint32_t>(v);
                if (v < 0) {
                    next = FMT_PutChar(next, last, '-');
                    magnitude = 0u - magnitude;
                }
                next = FMT_PutNumber<10>(next, last, magnitude, width);
                break;
            }
            case 'u':
                next = FMT_PutNumber<10>(next, last, va_arg(args, unsigned int), width);
                break;
            case 'x':
            case 'X':
                next = FMT_PutNumber<16>(next, last, va_arg(args, unsigned int), width);
                break;
            case 'p':
                next = FMT_PutNumber<16>(next, last, va_arg(args, unsigned int), 8);
                break;
            case 'c':
                next = FMT_PutChar(next, last, static_cast<char>(va_arg(args, int)));
                break;
            case 's':
                // Only as much of the string as fits is read.
                for (const char* s = va_arg(args, const char*); next < last && *s != '\0'; ++s) {
                    *next++ = *s;
                }
                break;
            default:
                break;  // unrecognised: dropped, no argument consumed
        }
    }
    *next = '\0';
    return static_cast<int>(next - buffer);
}

int FMT_Print(char* buffer, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int position = FMT_PrintV(buffer, size, format, args);
    va_end(args);
    return position;
}
