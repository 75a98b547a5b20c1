#!/usr/bin/env bash
# The demo: builds everything and shows, through the plug-in, the tasks and
# the saved registers of the sample target that the repository ships
# (samples/: a Cortex-M4F firmware file and a RAM image taken from it).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
bash scripts/install-deps.sh
cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/demo -j "$(nproc)"
SAMPLE=(--elf samples/velto-sample.elf --mem 0x20000000=samples/velto-sample-ram.bin)
echo "\$ velto tasks ${SAMPLE[*]}"
build/demo/cli/velto tasks "${SAMPLE[@]}"
echo
echo "\$ velto regs ${SAMPLE[*]}"
build/demo/cli/velto regs "${SAMPLE[@]}" "$@"
