#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Linux build (Release with assertions kept off) and every test registered
# with ctest that needs no emulator.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cmake -S . -B build/ci-linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/ci-linux -j "$VELTO_JOBS"
ctest --test-dir build/ci-linux --output-on-failure -j "$VELTO_JOBS" -LE 'e2e|wine'
