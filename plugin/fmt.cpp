// Bounded text formatter: every text the plug-in builds goes through here.
//
// Output is cut to the buffer (size - 1 characters and a terminating zero);
// characters that do not fit are dropped while the scan goes on, so later
// conversions still consume their arguments. Integer conversions take 32-bit
// values, widths pad with zeros only, hexadecimal digits are uppercase, and
// unrecognised conversions are dropped without consuming an argument.
#include <cstdint>

#include "plugin/plugin.h"

namespace {

constexpr char FMT_DIGITS[] = "0123456789ABCDEF";

void FMT_PutChar(FMT_OUTPUT* out, char c) {
    if (out->position + 1 < out->size) {
        out->buffer[out->position] = c;
        ++out->position;
    }
}

bool FMT_IsFull(const FMT_OUTPUT* out) {
    return out->position + 1 >= out->size;
}

// Most digits a 32-bit value can have in the base.
int FMT_MaxDigits(uint32_t base) {
    return base == 16 ? 8 : 10;
}

}  // namespace

void FMT_PutUnsigned(FMT_OUTPUT* out, uint32_t value, uint32_t base, int width) {
    if (base != 10 && base != 16) {
        return;
    }
    // Widths beyond the most digits a 32-bit value has would overflow the
    // divisor: emit those extra places as zeros first. Once the buffer is
    // full nothing more can be stored, so stop early instead of looping.
    const int maxDigits = FMT_MaxDigits(base);
    for (; width > maxDigits; --width) {
        if (FMT_IsFull(out)) {
            return;
        }
        FMT_PutChar(out, '0');
    }

    uint32_t divisor = 1;
    for (;;) {
        const int t = width;
        --width;
        if (value / divisor >= base || t > 1) {
            divisor *= base;
        } else {
            break;
        }
    }
    do {
        const uint32_t digit = value / divisor;
        value -= digit * divisor;
        FMT_PutChar(out, FMT_DIGITS[digit]);
        divisor /= base;
    } while (divisor != 0);
}

int FMT_PrintV(char* buffer, int size, const char* format, va_list args) {
    // Callers always pass a buffer of at least one byte; anything else gets
    // nothing written rather than a write outside the buffer.
    if (buffer == nullptr || size < 1 || format == nullptr) {
        return 0;
    }
    FMT_OUTPUT out{buffer, size, 0};
    const char* p = format;
    while (*p != '\0') {
        if (*p != '%') {
            FMT_PutChar(&out, *p++);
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
                    FMT_PutChar(&out, '-');
                    magnitude = 0u - magnitude;
                }
                FMT_PutUnsigned(&out, magnitude, 10, width);
                break;
            }
            case 'u':
                FMT_PutUnsigned(&out, static_cast<uint32_t>(va_arg(args, unsigned int)), 10, width);
                break;
            case 'x':
            case 'X':
                FMT_PutUnsigned(&out, static_cast<uint32_t>(va_arg(args, unsigned int)), 16, width);
                break;
            case 'p':
                FMT_PutUnsigned(&out, static_cast<uint32_t>(va_arg(args, unsigned int)), 16, 8);
                break;
            case 'c':
                FMT_PutChar(&out, static_cast<char>(va_arg(args, int)));
                break;
            case 's':
                for (const char* s = va_arg(args, const char*); *s != '\0'; ++s) {
                    if (FMT_IsFull(&out)) {
                        break;  // the rest would be dropped
                    }
                    FMT_PutChar(&out, *s);
                }
                break;
            default:
                break;  // unrecognised: dropped, no argument consumed
        }
    }
    buffer[out.position] = '\0';
    return out.position;
}

int FMT_Print(char* buffer, int size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int position = FMT_PrintV(buffer, size, format, args);
    va_end(args);
    return position;
}
