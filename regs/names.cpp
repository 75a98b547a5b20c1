// Register-name comparison and normalisation.
#include "regs/regs.h"

namespace {

char FoldAscii(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Each host thread normalises into its own buffer, so that two requests on
// two threads cannot overwrite each other's names.
thread_local char normalized[REGS_NAME_MAX + 1];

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

const char* REGS_NormalizeName(const char* name) {
    if (name == nullptr) {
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
        normalized[length] = FoldAscii(name[length]);
    }
    normalized[length] = '\0';
    return normalized;
}
