// SPDX-License-Identifier: Apache-2.0
// Splitting a register-name list in place. Unlike a plain tokenizer it keeps
// the empty positions between commas that follow a name, so that the names
// after them land in the positions the host counts for them.
#include "regs/regs.h"

void REGS_SplitBegin(REGS_NAME_CURSOR* cursor, char* list) {
    cursor->next = list;
    cursor->started = false;
}

REGS_SPLIT_RESULT REGS_SplitNext(REGS_NAME_CURSOR* cursor, char** name) {
    char* at = cursor->next;
    if (at == nullptr) {
        return REGS_SPLIT_END;
    }
    if (cursor->started && *at == ',') {
        cursor->next = at + 1;
        return REGS_SPLIT_EMPTY;
    }
    // Commas in front of the first name take no position.
    while (*at == ',') {
        ++at;
    }
    if (*at == '\0') {
        cursor->next = at;
        return REGS_SPLIT_END;
    }
    *name = at;
    while (*at != '\0' && *at != ',') {
        ++at;
    }
    if (*at == ',') {
        *at++ = '\0';
    }
    cursor->next = at;
    cursor->started = true;
    return REGS_SPLIT_NAME;
}
