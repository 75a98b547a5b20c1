// SPDX-License-Identifier: Apache-2.0
// Register-name comparison and normalisation.
#include "regs/regs.h"

namespace {

char FoldAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

int REGS_NameEquals(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return 0;
    }
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        if (FoldAscii(*a) != FoldAscii(*b)) {
            return 0;
        }
    }
    return *a == *b ? 1 : 0;
}

const char* REGS_NormalizeName(const char* name, REGS_NAME_BUFFER* buffer) {
    if (name == nullptr || buffer == nullptr) {
        return nullptr;
    }
    if (REGS_NameEquals(name, "R13")) {
        return "SP";
    }
    if (REGS_NameEquals(name, "R15")) {
        return "PC";
    }
    // Byte by byte, front to back: the name may already be this buffer (a
    // reader hands its normalised name on to the slot read).
    int length = 0;
    for (; length < REGS_NAME_MAX && name[length] != '\0'; ++length) {
        buffer->text[length] = FoldAscii(name[length]);
    }
    buffer->text[length] = '\0';
    return buffer->text;
}
