#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the fuzz harnesses longer than CI does, on demand.
#   scripts/fuzz-long.sh [SECONDS] [HARNESS...]
# SECONDS per harness (default 1800); HARNESS names as in fuzz/corpus/
# (default: all). With VELTO_FUZZ_MERGE=1, new inputs that add coverage are
# merged into the checked-in corpus afterwards (review before committing).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
export VELTO_ROOT="$ROOT"
export VELTO_FUZZ_SECONDS="${1:-1800}"
(($# > 0)) && shift
export VELTO_FUZZ_ONLY="$*"
export VELTO_JOBS="${VELTO_JOBS:-8}"

bash "$ROOT/scripts/ci/50-fuzz.sh"

if [[ ${VELTO_FUZZ_MERGE:-0} == 1 ]]; then
    build="$ROOT/build/ci-fuzz"
    names=($VELTO_FUZZ_ONLY)
    if ((${#names[@]} == 0)); then
        for dir in "$ROOT"/fuzz/corpus/*/; do names+=("$(basename "$dir")"); done
    fi
    for name in "${names[@]}"; do
        # Edge coverage only (no hit counts), so the checked-in corpus stays small.
        "$build/fuzz/fuzz_$name" -merge=1 -use_counters=0 "$ROOT/fuzz/corpus/$name" \
            "$build/run/$name/corpus" >/dev/null 2>&1
        echo "merged into fuzz/corpus/$name: $(find "$ROOT/fuzz/corpus/$name" -type f | wc -l) files"
    done
fi
