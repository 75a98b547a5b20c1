#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the benchmarks, runs them and regenerates docs/performance.md.
#   bench/report.sh            all sections that this machine can run
# Environment: VELTO_JOBS (build jobs, default 8), BENCH_MIN_TIME (seconds per
# benchmark, default 0.5), PROBE_LINK_ARGS (more options of bench/probe_link.py,
# e.g. "--quick" or "--latency 0.002 --bandwidth 500000"), BASELINE_VELTO (a velto
# binary of an earlier commit, its plug-in beside it: measured beside this one on
# the probe link and on the crash dump; BASELINE_NAME names it, by default its
# build's commit), DUMP_BASELINE (another binary for the crash dump alone).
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
STARTED=$SECONDS

# Each part says what it measures; the machine's load is noted as it starts.
part() {
    echo "report: $*"
    printf '%s\t%s\n' "$(cut -d' ' -f1 /proc/loadavg)" "$*" >>"$OUT/load.tsv"
}

baseline=()
if [[ -n ${BASELINE_VELTO:-} ]]; then
    if [[ ! -x $BASELINE_VELTO ]]; then
        echo "report: BASELINE_VELTO $BASELINE_VELTO: no such program" >&2
        exit 2
    fi
    name="${BASELINE_NAME:-$(git -C "$(dirname "$BASELINE_VELTO")" rev-parse --short HEAD \
        2>/dev/null || echo previous)}"
    baseline=(--baseline-velto "$BASELINE_VELTO" --baseline-name "previous ($name)")
    DUMP_BASELINE="${DUMP_BASELINE:-$BASELINE_VELTO}"
    DUMP_BASELINE_NAME="${DUMP_BASELINE_NAME:-previous ($name)}"
fi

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

part "in-process benchmarks"
# The median of three repetitions: the machine is shared.
"$BUILD/bench/velto_plugin_bench" --benchmark_min_time="$MIN_TIME" \
    --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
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
    part "round trips over the GDB remote protocol"
    "$BUILD/bench/velto_roundtrips" --firmware-dir "$BUILD/bench/firmware-out" \
        --demo-dir "$BUILD/firmware" --json "$OUT/roundtrips.json" ||
        echo "report: round trips not measured" >&2
fi
if "$BUILD/cli/velto" gdbserver --help >/dev/null 2>&1 && command -v gdb-multiarch >/dev/null; then
    part "gdb through the proxy"
    python3 "$ROOT/bench/gdb_proxy.py" --velto "$BUILD/cli/velto" --firmware-dir "$BUILD/firmware" \
        --bench-dir "$BUILD/bench/firmware-out" --out "$OUT/gdb.json" ||
        echo "report: gdb through the proxy not (fully) measured" >&2
    part "gdb per stop on a probe link, direct and through the proxy"
    python3 "$ROOT/bench/probe_link.py" --velto "$BUILD/cli/velto" \
        --firmware-dir "$BUILD/firmware" --bench-dir "$BUILD/bench/firmware-out" \
        --out "$OUT/probe_link.json" "${baseline[@]}" "${PROBE_LINK_ARGS[@]}" ||
        echo "report: probe link not (fully) measured" >&2
    part "gdb on a crash dump"
    dump_binaries=(--velto "this commit=$BUILD/cli/velto")
    [[ -n ${DUMP_BASELINE:-} ]] &&
        dump_binaries=(--velto "${DUMP_BASELINE_NAME:-previous}=$DUMP_BASELINE" "${dump_binaries[@]}")
    python3 "$ROOT/bench/dump_serve.py" "${dump_binaries[@]}" \
        --bench-dir "$BUILD/bench/firmware-out" --out "$OUT/dump.json" >/dev/null ||
        echo "report: crash dump not (fully) measured" >&2
fi

if "$BUILD/cli/velto" top --help >/dev/null 2>&1; then
    part "velto top's pause per refresh on a probe link"
    python3 "$ROOT/bench/top_pause.py" --velto "$BUILD/cli/velto" \
        --bench-dir "$BUILD/bench/firmware-out" --out "$OUT/top_pause.json" ||
        echo "report: velto top's pause not (fully) measured" >&2
fi

# velto triage over the crash capture's cores (written under QEMU).
if cmake --build "$BUILD" -j "$JOBS" --target velto_firmware_cores >/dev/null 2>&1 &&
    [[ -f "$BUILD/firmware/cores/cores.json" ]]; then
    part "velto triage on many dumps"
    python3 "$ROOT/bench/triage_bench.py" --velto "$BUILD/cli/velto" "${baseline[@]}" \
        --cores "$BUILD/firmware/cores/cores.json" --out "$OUT/triage.json" >/dev/null ||
        echo "report: velto triage not measured" >&2
fi

# The trace recorder's hooks on the target, counted in QEMU's instruction log.
if command -v qemu-system-arm >/dev/null && command -v gdb-multiarch >/dev/null &&
    [[ -f "$BUILD/firmware/cm4f-v42200.json" ]]; then
    part "the trace recorder's hooks"
    python3 "$ROOT/bench/trace_hooks.py" --firmware-dir "$BUILD/firmware" \
        --out "$OUT/trace_hooks.json" >/dev/null ||
        echo "report: the trace recorder's hooks not measured" >&2
fi

# velto trace, the host's side: converting, recording on QEMU, the link model.
if command -v qemu-system-arm >/dev/null && [[ -x "$BUILD/bench/velto_trace_link_model" ]] &&
    [[ -f "$BUILD/firmware/cm4f-v42200.json" ]]; then
    part "velto trace"
    python3 "$ROOT/bench/trace_bench.py" --velto "$BUILD/cli/velto" \
        --firmware "$BUILD/firmware" --model "$BUILD/bench/velto_trace_link_model" \
        --out "$OUT/trace_host.json" >/dev/null ||
        echo "report: velto trace not measured" >&2
fi

# The crash capture's code, RAM and stack on the target (the cross build's objects, QEMU).
if command -v arm-none-eabi-size >/dev/null && command -v qemu-system-arm >/dev/null &&
    [[ -f "$BUILD/firmware/cm4f-v42200.json" ]]; then
    part "the crash capture on the target"
    python3 "$ROOT/bench/capture_cost.py" --build "$BUILD" --out "$OUT/capture.json" >/dev/null ||
        echo "report: the crash capture not measured" >&2
fi

# The load the parts found, and how long the whole took.
part "the report"
python3 - "$OUT/machine.json" "$OUT/load.tsv" "$((SECONDS - STARTED))" <<'PY'
import json, sys
path, loads, seconds = sys.argv[1:]
machine = json.load(open(path))
machine["load"] = [{"load": float(l.split("\t")[0]), "part": l.split("\t")[1].strip()}
                   for l in open(loads) if l.strip()]
machine["seconds"] = int(seconds)
json.dump(machine, open(path, "w"))
PY

python3 "$ROOT/bench/report.py" "$ROOT/docs/performance.md" "$OUT/machine.json" \
    "$OUT/plugin.json" "$OUT/roundtrips.json" "$OUT/gdb.json" "$OUT/hotspots.tsv" \
    "$OUT/probe_link.json" "$OUT/dump.json" "$OUT/top_pause.json" "$OUT/triage.json" \
    "$OUT/trace_hooks.json" "$OUT/trace_host.json" "$OUT/capture.json"
echo "report: wrote docs/performance.md"
