#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# End-to-end tests: every firmware variant of the test kernel boots under
# QEMU, is halted, and the plug-in's report is compared with the kernel's
# ground truth; velto tasks/regs --gdb and velto demo run against it too.
# Shares the Linux stage's build tree (nothing to rebuild after it); the
# end-to-end tests of the proxy (with its crash dumps, dump_e2e_*), velto
# report and velto triage have stages of their own. velto top's live tests
# run here: its view in tmux, its HTML chart in headless Chromium. velto
# trace's truth tests run here too (its HTML timeline in the same browser),
# and the documentation's examples against the demo firmware
# (docs_e2e_examples, scripts/doc_examples.py).
set -euo pipefail
# Chromium renders velto top's chart: asked for here rather than listed in
# install-deps.sh, since it is large and few stages need it.
VELTO_STAGE_PACKAGES="chromium"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ci_need_tools arm-none-eabi-gcc qemu-system-arm tmux chromium
cmake -S . -B build/ci-linux -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/ci-linux -j "$VELTO_JOBS"
ctest --test-dir build/ci-linux --output-on-failure -j "$VELTO_JOBS" --timeout 120 -L e2e \
    -E '^(proxy|dump|report|triage)_e2e_' --no-tests=error
