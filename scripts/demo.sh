#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The demo: installs what it needs, builds velto, the plug-in and the test
# kernel, then boots the kernel's demo firmware under QEMU, halts it and
# shows its tasks and their registers through the plug-in (velto demo).
#
#   scripts/demo.sh                   Cortex-M3
#   scripts/demo.sh --port arm926     one port (velto demo --help lists them)
#   scripts/demo.sh --all             every port, one after the other
# Other arguments go to velto demo (see build/demo/cli/velto demo --help).
# VELTO_JOBS sets how many compile jobs the build runs (default: every core).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTO_BUILD_TESTS=OFF >/dev/null
cmake --build build/demo -j "${VELTO_JOBS:-$(nproc)}" --target velto velto_firmware
VELTO=build/demo/cli/velto

if [[ "${1:-}" == "--all" ]]; then
    shift
    for port in cortex-m3 cortex-m4f arm926 cortex-m0 cortex-m7 cortex-m33 cortex-m55 cortex-r5 cortex-a9; do
        echo "\$ velto demo --port $port $*"
        "$VELTO" demo --port "$port" "$@"
        echo
    done
    exit 0
fi
echo "\$ velto demo $*"
exec "$VELTO" demo "$@"
