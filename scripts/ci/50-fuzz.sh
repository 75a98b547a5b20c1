#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Fuzzing: builds the libFuzzer harnesses of fuzz/ with clang into
# build/ci-fuzz and runs each one from its checked-in corpus for a bounded
# time, all in parallel. Any crash, leak, sanitizer report or timeout fails
# the stage; the input that caused it is left in build/ci-fuzz/artifacts/.
#   VELTO_FUZZ_SECONDS  seconds per harness (default 60)
#   VELTO_FUZZ_ONLY     space-separated harness names to run (default: all)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
seconds="${VELTO_FUZZ_SECONDS:-60}"
build=build/ci-fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELTO_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$VELTO_JOBS" --target fuzz_all

harnesses=()
for dir in fuzz/corpus/*/; do
    name="$(basename "$dir")"
    if [[ -n ${VELTO_FUZZ_ONLY:-} && " $VELTO_FUZZ_ONLY " != *" $name "* ]]; then
        continue
    fi
    [[ -x $build/fuzz/fuzz_$name ]] && harnesses+=("$name")
done
if ((${#harnesses[@]} == 0)); then
    ci_fail "no harness built"
fi

# Each run works on a copy of its corpus, so what it finds stays out of the
# checked-in seeds; scripts/fuzz-long.sh can merge it back.
# At most VELTO_JOBS harnesses run at once (one core each).
max_parallel="$VELTO_JOBS"
pids=()
for name in "${harnesses[@]}"; do
    while (($(jobs -rp | wc -l) >= max_parallel)); do
        wait -n || true
    done
    work="$build/run/$name"
    rm -rf "$work" && mkdir -p "$work/corpus" "$build/artifacts/$name"
    cp -r "fuzz/corpus/$name/." "$work/corpus/"
    "$build/fuzz/fuzz_$name" "$work/corpus" \
        -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -print_final_stats=1 -artifact_prefix="$build/artifacts/$name/" \
        >"$work/log" 2>&1 &
    pids+=($!)
done

failed=()
for i in "${!harnesses[@]}"; do
    name="${harnesses[$i]}"
    # A harness that already ended may have been reaped by `wait -n` (status
    # 127 here); libFuzzer's closing "Done" line tells a clean end either way.
    rc=0
    wait "${pids[$i]}" 2>/dev/null || rc=$?
    if ((rc != 0 && rc != 127)) || ! grep -q '^Done [0-9]* runs' "$build/run/$name/log"; then
        failed+=("$name")
    fi
done

printf '%-14s %12s %8s %8s\n' harness inputs corpus result
for name in "${harnesses[@]}"; do
    log="$build/run/$name/log"
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
    units="$(find "$build/run/$name/corpus" -type f | wc -l)"
    result=ok
    [[ " ${failed[*]:-} " == *" $name "* ]] && result=FAILED
    printf '%-14s %12s %8s %8s\n' "$name" "${runs:-?}" "$units" "$result"
done

if ((${#failed[@]})); then
    for name in "${failed[@]}"; do
        echo "==== fuzz_$name failed; log tail:"
        tail -40 "$build/run/$name/log"
    done
    exit 1
fi
