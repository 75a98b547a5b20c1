// SPDX-License-Identifier: Apache-2.0
// Require(condition) for the harnesses' own checks: a broken condition
// aborts, naming itself and its line, so that libFuzzer keeps the input.
#ifndef VELTO_FUZZ_REQUIRE_H
#define VELTO_FUZZ_REQUIRE_H

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void RequireFailed(const char* condition, int line) {
    std::fprintf(stderr, "check failed at line %d: %s\n", line, condition);
    std::abort();
}
#define Require(condition) ((condition) ? (void)0 : RequireFailed(#condition, __LINE__))

#endif
