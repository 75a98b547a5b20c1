#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# velto triage end to end: a generated set of dumps with known groups
# grouped on a local Dask cluster (Debian's python3-distributed, two worker
# processes, one killed partway) as a local run groups them, the page of
# the groups rendered by headless Chromium, and the crash capture's cores of
# every CPU (written under QEMU) triaged. Shares the Linux stage's build
# tree.
set -euo pipefail
VELTO_STAGE_PACKAGES="python3-distributed chromium"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ci_need_tools arm-none-eabi-gcc qemu-system-arm chromium
cmake -S . -B build/ci-linux -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ci-linux -j "$VELTO_JOBS" --target velto velto_firmware velto_triage_fixtures
ctest --test-dir build/ci-linux --output-on-failure -j "$(ci_e2e_jobs 2)" -L e2e -R '^triage_e2e_' \
    --no-tests=error
