#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Sanitizers, with clang: the whole suite that needs no emulator under
# AddressSanitizer and UndefinedBehaviorSanitizer, and the tests labelled
# `concurrency` under ThreadSanitizer. Any report fails the stage.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=1:strict_string_checks=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"

echo "-- address;undefined (build/ci-asan)"
CC=clang CXX=clang++ cmake -S . -B build/ci-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DVELTO_SANITIZE=address;undefined" >/dev/null
cmake --build build/ci-asan -j "$VELTO_JOBS"
# The exported-name check is left to the release build: the function-type
# check of UBSan adds type-info symbols of its own to the library's exports.
ctest --test-dir build/ci-asan --output-on-failure -j "$VELTO_JOBS" -LE 'e2e|wine' \
    -E '^plugin_exported_names$'

echo "-- thread (build/ci-tsan)"
CC=clang CXX=clang++ cmake -S . -B build/ci-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTO_SANITIZE=thread >/dev/null
# Build only the test programs that carry the label: their discovery files
# name them as <target>[N]_include.cmake.
mapfile -t targets < <(grep -rl --include='*_include.cmake' 'LABELS;[^]]*concurrency' build/ci-tsan |
    sed -E 's|.*/([^/]+)\[[0-9]+\]_include\.cmake$|\1|' | sort -u)
if ((${#targets[@]} == 0)); then
    ci_fail "no test carries the label concurrency"
fi
cmake --build build/ci-tsan -j "$VELTO_JOBS" --target "${targets[@]}"
ctest --test-dir build/ci-tsan --output-on-failure -j "$VELTO_JOBS" -L concurrency
