#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# velto report end to end: the crash capture's cores of every firmware
# variant (written under QEMU through semihosting) and a core of the crash
# fixture, each reported as JSON and checked against what the fault must
# show, opened in gdb through velto gdbserver --core (the same top frame),
# given again as a probe's dump (the same fault), and the HTML page
# rendered by headless Chromium. Shares the Linux stage's build tree.
set -euo pipefail
cd "$VELTO_ROOT"
for tool in arm-none-eabi-gcc qemu-system-arm gdb-multiarch; do
    command -v "$tool" >/dev/null || { echo "47-report: $tool missing"; exit 1; }
done
# Debian's chromium (about 290 MB), for this stage only.
bash scripts/install-deps.sh chromium
cmake -S . -B build/ci-linux -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ci-linux -j "$VELTO_JOBS" --target velto velto_firmware velto_arm_fixtures
ctest --test-dir build/ci-linux --output-on-failure -j 4 -L e2e -R '^report_e2e_' \
    --no-tests=error
