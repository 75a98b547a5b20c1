#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Linux build and every test registered with ctest that needs no emulator.
# The tree build/ci-linux, shared with the e2e stages, is CI's one Release
# build (-O3, where GCC warns most); the package, Windows and sanitizer
# builds are RelWithDebInfo.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmake -S . -B build/ci-linux -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ci-linux -j "$VELTO_JOBS"
ctest --test-dir build/ci-linux --output-on-failure -j "$VELTO_JOBS" -LE 'e2e|wine'
