#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# velto report end to end: the crash capture's cores of every firmware
# variant (written under QEMU through semihosting) and a core of the crash
# fixture, each reported as JSON and checked against what the fault must
# show, opened in gdb through velto gdbserver --core (the same top frame),
# given again as a probe's dump (the same fault), and the HTML page
# rendered by headless Chromium. Shares the Linux stage's build tree.
set -euo pipefail
# Debian's chromium (about 290 MB), for the stages that render pages only.
VELTO_STAGE_PACKAGES="chromium"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ci_need_tools arm-none-eabi-gcc qemu-system-arm gdb-multiarch chromium
cmake -S . -B build/ci-linux -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ci-linux -j "$VELTO_JOBS" --target velto velto_firmware velto_arm_fixtures
ctest --test-dir build/ci-linux --output-on-failure -j "$(ci_e2e_jobs)" -L e2e -R '^report_e2e_' \
    --no-tests=error
