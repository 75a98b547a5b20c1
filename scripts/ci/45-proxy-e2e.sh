#!/usr/bin/env bash
# velto gdbserver end to end: for every test-kernel variant, QEMU on a free
# loopback port, the proxy in front of it and gdb-multiarch in batch mode
# checking threads, backtraces and the registers of suspended tasks.
set -euo pipefail
cd "$VELTO_ROOT"
for tool in arm-none-eabi-gcc qemu-system-arm gdb-multiarch; do
    command -v "$tool" >/dev/null || { echo "45-proxy-e2e: $tool missing"; exit 1; }
done
cmake -S . -B build/ci-linux -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/ci-linux -j "$VELTO_JOBS" --target velto velto_firmware
ctest --test-dir build/ci-linux --output-on-failure -j 4 -L e2e -R '^proxy_e2e_'
