#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks, runs them and regenerates docs/performance.md.
#   bench/report.sh            all sections that this machine can run
# Environment: VELTO_JOBS (build jobs, default 8), BENCH_MIN_TIME (seconds per
# benchmark, default 0.5), PROBE_LINK_ARGS (more options of bench/probe_link.py,
# e.g. "--quick" or "--latency 0.002 --bandwidth 500000"), DUMP_BASELINE (a velto
# binary of an earlier commit, measured beside this one on the crash dump).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build/bench"
OUT="$BUILD/results"
JOBS="${VELTO_JOBS:-8}"
MIN_TIME="${BENCH_MIN_TIME:-0.5}"
read -r -a PROBE_LINK_ARGS <<<"${PROBE_LINK_ARGS:-}"
BUILD_TYPE=RelWithDebInfo

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=$BUILD_TYPE -DVELTO_BUILD_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$JOBS" >/dev/null
# The benchmark firmware (not part of ALL).
cmake --build "$BUILD" -j "$JOBS" --target velto_bench_firmware >/dev/null 2>&1 ||
    echo "report: benchmark firmware not built" >&2
mkdir -p "$OUT"
rm -f "$OUT"/*.json "$OUT"/*.tsv

# The machine the figures come from.
cpu="$(lscpu | sed -n 's/^Model name:[[:space:]]*//p' | head -1)"
cores="$(nproc) online ($(lscpu | sed -n 's/^CPU(s):[[:space:]]*//p' | head -1) logical)"
os="$(. /etc/os-release && echo "$PRETTY_NAME")"
compiler="$(c++ --version | head -1)"
python3 - "$OUT/machine.json" "$cpu" "$cores" "$os" "$(uname -sr)" "$compiler" "$BUILD_TYPE" <<'PY'
import json, sys, datetime
out, cpu, cores, os_, kernel, compiler, build = sys.argv[1:]
json.dump({"date": datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M UTC"),
           "cpu": cpu, "cores": cores, "os": os_, "kernel": kernel,
           "compiler": compiler, "build": build}, open(out, "w"))
PY

echo "report: in-process benchmarks"
"$BUILD/bench/velto_plugin_bench" --benchmark_min_time="$MIN_TIME" \
    --benchmark_out="$OUT/plugin.json" --benchmark_out_format=json >/dev/null

# Where the time goes (optional: needs perf and the permission to use it).
if command -v perf >/dev/null 2>&1; then
    for filter in 'BM_Plugin/op:0/tasks:100' 'BM_Plugin/op:1/tasks:100' 'BM_RegisterRequest/port:2'; do
        if perf record -q -o "$OUT/perf.data" "$BUILD/bench/velto_plugin_bench" \
            --benchmark_filter="$filter\$" --benchmark_min_time="$MIN_TIME" >/dev/null 2>&1; then
            perf report -q -i "$OUT/perf.data" --no-children --stdio --sort symbol 2>/dev/null |
                sed -nE 's/^ *([0-9.]+%) +\[.\] (.*[^ ]) +- +- *$/\1\t\2/p' | head -6 |
                sed "s|^|$filter\t|" \
                >>"$OUT/hotspots.tsv" || true
        fi
    done
    rm -f "$OUT/perf.data" "$OUT/perf.data.old"
fi

if [[ -x "$BUILD/bench/velto_roundtrips" ]]; then
    echo "report: round trips over the GDB remote protocol"
    "$BUILD/bench/velto_roundtrips" --firmware-dir "$BUILD/bench/firmware-out" \
        --demo-dir "$BUILD/firmware" --json "$OUT/roundtrips.json" ||
        echo "report: round trips not measured" >&2
fi
if "$BUILD/cli/velto" gdbserver --help >/dev/null 2>&1 && command -v gdb-multiarch >/dev/null; then
    echo "report: gdb through the proxy"
    python3 "$ROOT/bench/gdb_proxy.py" --velto "$BUILD/cli/velto" --firmware-dir "$BUILD/firmware" \
        --bench-dir "$BUILD/bench/firmware-out" --out "$OUT/gdb.json" ||
        echo "report: gdb through the proxy not (fully) measured" >&2
    echo "report: gdb per stop on a probe link, direct and through the proxy"
    python3 "$ROOT/bench/probe_link.py" --velto "$BUILD/cli/velto" \
        --firmware-dir "$BUILD/firmware" --bench-dir "$BUILD/bench/firmware-out" \
        --out "$OUT/probe_link.json" "${PROBE_LINK_ARGS[@]}" ||
        echo "report: probe link not (fully) measured" >&2
    echo "report: gdb on a crash dump"
    dump_binaries=(--velto "this commit=$BUILD/cli/velto")
    [[ -n ${DUMP_BASELINE:-} ]] && dump_binaries=(--velto "previous=$DUMP_BASELINE" "${dump_binaries[@]}")
    python3 "$ROOT/bench/dump_serve.py" "${dump_binaries[@]}" \
        --bench-dir "$BUILD/bench/firmware-out" --out "$OUT/dump.json" >/dev/null ||
        echo "report: crash dump not (fully) measured" >&2
fi

if "$BUILD/cli/velto" top --help >/dev/null 2>&1; then
    echo "report: velto top's pause per refresh on a probe link"
    python3 "$ROOT/bench/top_pause.py" --velto "$BUILD/cli/velto" \
        --bench-dir "$BUILD/bench/firmware-out" --out "$OUT/top_pause.json" ||
        echo "report: velto top's pause not (fully) measured" >&2
fi

# velto triage over the crash capture's cores (written under QEMU).
if cmake --build "$BUILD" -j "$JOBS" --target velto_firmware_cores >/dev/null 2>&1 &&
    [[ -f "$BUILD/firmware/cores/cores.json" ]]; then
    echo "report: velto triage on many dumps"
    python3 "$ROOT/bench/triage_bench.py" --velto "$BUILD/cli/velto" \
        --cores "$BUILD/firmware/cores/cores.json" --out "$OUT/triage.json" >/dev/null ||
        echo "report: velto triage not measured" >&2
fi

# The trace recorder's hooks on the target, counted in QEMU's instruction log.
if command -v qemu-system-arm >/dev/null && command -v gdb-multiarch >/dev/null &&
    [[ -f "$BUILD/firmware/cm4f-v42200.json" ]]; then
    echo "report: the trace recorder's hooks"
    python3 "$ROOT/bench/trace_hooks.py" --firmware-dir "$BUILD/firmware" \
        --out "$OUT/trace_hooks.json" >/dev/null ||
        echo "report: the trace recorder's hooks not measured" >&2
fi

# velto trace, the host's side: converting, recording on QEMU, the link model.
if command -v qemu-system-arm >/dev/null && [[ -x "$BUILD/bench/velto_trace_link_model" ]] &&
    [[ -f "$BUILD/firmware/cm4f-v42200.json" ]]; then
    echo "report: velto trace"
    python3 "$ROOT/bench/trace_bench.py" --velto "$BUILD/cli/velto" \
        --firmware "$BUILD/firmware" --model "$BUILD/bench/velto_trace_link_model" \
        --out "$OUT/trace_host.json" >/dev/null ||
        echo "report: velto trace not measured" >&2
fi

python3 "$ROOT/bench/report.py" "$ROOT/docs/performance.md" "$OUT/machine.json" \
    "$OUT/plugin.json" "$OUT/roundtrips.json" "$OUT/gdb.json" "$OUT/hotspots.tsv" \
    "$OUT/probe_link.json" "$OUT/dump.json" "$OUT/top_pause.json" "$OUT/triage.json" \
    "$OUT/trace_hooks.json" "$OUT/trace_host.json"
echo "report: wrote docs/performance.md"
