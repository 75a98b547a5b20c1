#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Test kernel smoke test: builds every firmware variant through the host
# build, boots each under QEMU and checks with gdb-multiarch that its tasks
# reached their states and that their saved frames hold the known registers;
# then the trace recorder's checks (the known schedule, a streaming drain);
# then runs the demo's faults and collects the crash capture's cores.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
ci_need_tools arm-none-eabi-gcc qemu-system-arm gdb-multiarch
cmake -S . -B build/ci-firmware -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_BUILD_TESTS=OFF >/dev/null
cmake --build build/ci-firmware -j "$VELTO_JOBS" --target velto_firmware
timeout 300 python3 firmware/tools/smoke.py --dir build/ci-firmware/firmware
timeout 120 python3 firmware/tools/trace_check.py --dir build/ci-firmware/firmware
timeout 120 cmake --build build/ci-firmware --target velto_firmware_cores
