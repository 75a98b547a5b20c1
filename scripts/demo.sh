#!/usr/bin/env bash
# The demo: builds everything, starts the test kernel under QEMU and shows its
# tasks, live, through the plug-in.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j "$(nproc)"
exec build/demo/cli/velto demo "$@"
