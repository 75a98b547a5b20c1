#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs one Windows test program under Wine for ctest:
#   wine-run.sh WINE PROGRAM [ARGS...]
# Rarely, on a loaded machine, a Wine launch ends at once with a failure
# status and without a byte of output: Wine gave up before the program ran
# (every test program prints before its first test). Such a launch is
# started again, at most three times in all, with a line on standard error
# saying so. A program that ran and wrote anything keeps its status and
# output as they are, so a failing test is never run again.
set -u
wine="$1"
shift
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
status=0
for attempt in 1 2 3; do
    start=$(date +%s%N)
    "$wine" "$@" >"$dir/out" 2>"$dir/err"
    status=$?
    cat "$dir/out"
    cat "$dir/err" >&2
    if ((status == 0)) || [[ -s $dir/out || -s $dir/err ]]; then
        break
    fi
    ms=$((($(date +%s%N) - start) / 1000000))
    echo "wine-run: Wine ended with status $status after $ms ms without any output" \
        "(attempt $attempt of 3): $*" >&2
done
exit "$status"
