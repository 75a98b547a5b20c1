#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# End-to-end tests: every firmware variant of the test kernel boots under
# QEMU, is halted, and the plug-in's report is compared with the kernel's
# ground truth; velto tasks/regs --gdb and velto demo run against it too.
# Shares the Linux stage's build tree (nothing to rebuild after it); the
# end-to-end tests of the proxy, velto report and velto triage have stages
# of their own. velto top's live tests run here: its view in tmux, its HTML
# chart in headless Chromium. velto trace's truth tests run here too (its
# HTML timeline in the same browser).
set -euo pipefail
cd "$VELTO_ROOT"
for tool in arm-none-eabi-gcc qemu-system-arm tmux; do
    command -v "$tool" >/dev/null || { echo "42-e2e: $tool missing"; exit 1; }
done
# Chromium renders velto top's chart: asked for here rather than listed in
# install-deps.sh, since it is large and few stages need it.
bash scripts/install-deps.sh chromium >/dev/null 2>&1 ||
    echo "42-e2e: chromium is not installable here; the chart is not checked in a browser"
cmake -S . -B build/ci-linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/ci-linux -j "$VELTO_JOBS"
ctest --test-dir build/ci-linux --output-on-failure -j "$VELTO_JOBS" --timeout 120 -L e2e \
    -E '^(proxy|report|triage)_e2e_' --no-tests=error
