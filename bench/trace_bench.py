#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""velto trace, the host's side: what it costs to record and to convert.

- Converting: a .vtr file of 1,000,000 events (switches, interrupt entries
  and exits, readies, the time's high part escaped as the recorder does) is
  written to each output, velto pinned to one core; the wall time of each.
- Recording on QEMU's loopback stub: the demo firmware (Cortex-M4F) run
  faster than real time under -icount (shift 3, sleep off: about 10,000
  events per host second), recorded for 20 s; the share of host wall-clock
  time the target was halted, as velto trace counts it.
- On a probe link, modelled: bench/trace_link_model.cpp (velto's drain
  rule and the house's link model) for the four link profiles.

Only the processes started here are stopped; every wait is bounded.

Usage: trace_bench.py --velto BIN --firmware DIR --model BIN --out JSON"""
import argparse
import json
import os
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "firmware", "tools"))
import qemu_run  # noqa: E402
from doc_section import section as doc_section  # noqa: E402

EVENTS = 1_000_000
TASKS = [0x20000100 + 0x40 * i for i in range(8)]


def write_vtr(path, events):
    """A .vtr file (docs/trace.md) of one flight ring's worth per chunk."""
    hz = 25_000_000
    header = b"VELTOVTR" + struct.pack("<IIIIII", 1, 32, hz, 1, 4096, 0x101)
    slots, highs, t, high = [], [], 0, 0  # highs: the high part before each slot
    pattern = [(0x02, 15), (0x04, None), (0x03, 15), (0x01, None)]
    for i in range(events):
        kind, payload = pattern[i % 4]
        if payload is None:
            payload = TASKS[(i // 4) % len(TASKS)]
        t += 250
        if t >> 24 != high:
            highs += [high, high]
            slots.append(((0x09 << 24) | (t & 0xFFFFFF), t >> 24))
            slots.append(((0x0F << 24) | (t & 0xFFFFFF), high))
            high = t >> 24
        highs.append(high)
        slots.append(((kind << 24) | (t & 0xFFFFFF), payload))
    with open(path, "wb") as f:
        f.write(header)
        for task in TASKS:
            name = b"Task%d" % TASKS.index(task)
            f.write(struct.pack("<III", 3, 8, task) + struct.pack("<I", 0x1000 + task % 0x1000))
            f.write(struct.pack("<III", 2, 4 + len(name), 0x1000 + task % 0x1000) + name)
        per = 1 << 16
        for at in range(0, len(slots), per):
            part = slots[at:at + per]
            f.write(struct.pack("<IIQII", 1, 24 + 8 * len(part), at, highs[at], 0)
                    + struct.pack("<Q", 0))
            f.write(b"".join(struct.pack("<II", a, b) for a, b in part))
        f.write(struct.pack("<IIQ", 4, 8, 0))


def convert(args, work):
    vtr = os.path.join(work, "big.vtr")
    write_vtr(vtr, EVENTS)
    results = {}
    for ext in ("vtr", "json", "ctf", "html", "stats"):
        out = ["--stats"] if ext == "stats" else ["--out", os.path.join(work, "out." + ext)]
        cmd = ["taskset", "-c", "0", args.velto, "trace", "--in", vtr] + out
        start = time.monotonic()
        res = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
        seconds = time.monotonic() - start
        if res.returncode != 0:
            raise RuntimeError("%s: %s" % (cmd, res.stderr.decode()[-300:]))
        size = 0
        path = os.path.join(work, "out." + ext)
        if os.path.isdir(path):
            size = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
        elif os.path.exists(path):
            size = os.path.getsize(path)
        results[ext] = {"seconds": seconds, "bytes": size}
        print("convert %s: %.2f s, %d bytes" % (ext, seconds, size))
    results["input_bytes"] = os.path.getsize(vtr)
    return results


def record(args, work):
    truth = json.load(open(os.path.join(args.firmware, "cm4f-v42200.json")))
    elf = os.path.join(args.firmware, truth["elf"])
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    started = qemu_run.boot_qemu(args.qemu, truth["qemu_args"] + ["-icount", "shift=3,sleep=off"],
                                 elf, env, subprocess.DEVNULL, subprocess.DEVNULL, stop_seconds=3)
    if started is None:
        raise RuntimeError("QEMU did not start")
    qemu, port = started
    try:
        res = subprocess.run([args.velto, "trace", "--elf", elf, "--gdb", "127.0.0.1:%d" % port,
                              "--duration", str(args.seconds), "--stats", "--json"],
                             stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=args.seconds + 60)
    finally:
        qemu_run.stop(qemu, seconds=3)
    if res.returncode != 0:
        raise RuntimeError("velto trace: " + res.stderr)
    s = json.loads(res.stdout)
    r = s["recording"]
    out = {"events": s["events"], "dropped": s["dropped"], "wall_s": r["wall_s"],
           "target_s": s["duration_s"], "drains": r["drains"], "halted_s": r["halted_s"],
           "halted_percent": r["halted_percent"],
           "events_per_wall_s": s["events"] / r["wall_s"],
           "halted_ms_per_drain": 1000 * r["halted_s"] / max(1, r["drains"]),
           "load_average": os.getloadavg()[0], "cores": os.cpu_count()}
    print("record: %(events)d events, %(events_per_wall_s).0f per second, %(drains)d drains, "
          "halted %(halted_percent).2f %%, %(dropped)d dropped" % out)
    return out


@doc_section("## velto trace: recording and converting", None,
         "QEMU or the link model not available")
def section(results, out):
    """docs/performance.md's part for velto trace (bench/report.py)."""
    out.append("`bench/trace_bench.py` (on its own: `python3 bench/trace_bench.py --velto "
               "build/bench/cli/velto --firmware build/bench/firmware --model "
               "build/bench/bench/velto_trace_link_model --out trace_host.json`).\n")
    c = results.get("convert")
    if c:
        out += ["*Converting*: a `.vtr` file of 1,000,000 events (%.1f MB: switches, interrupt "
                "entries and exits, readies) written to each output by `velto trace --in`, "
                "pinned to one core, wall time.\n" % (c["input_bytes"] / 1e6),
                "| output | seconds | MB written | target |", "|---|---:|---:|---|"]
        for ext, target in (("json", "at most 3 s"), ("ctf", "at most 3 s"), ("vtr", ""),
                            ("html", ""), ("stats", "")):
            v = c[ext]
            met = ""
            if target:
                met = "%s: %s" % (target, "met" if v["seconds"] <= 3 else "not met")
            label = "--stats alone" if ext == "stats" else "." + ext
            out.append("| %s | %.2f | %.1f | %s |" % (label, v["seconds"], v["bytes"] / 1e6, met))
        out.append("\nThe HTML page keeps the newest 400,000 stretches (a page stays openable); "
                   "the others stream.\n")
    r = results.get("record")
    if r:
        out += ["*Recording on QEMU's loopback stub* (all-stop): the demo (cm4f-v42200) under "
                "`-icount shift=3,sleep=off`, which runs it faster than real time, recorded for "
                "%.0f s: %d events, %.0f per host second, %d drains (%.2f ms halted each), the "
                "target halted **%.2f %%** of the host's wall-clock time (target: at most 2 %% at "
                "10,000 events/s), %d dropped; the machine's load average was %.0f on %d cores "
                "(a drain's halt waits on QEMU's process, which the load slows).\n"
                % (r["wall_s"], r["events"], r["events_per_wall_s"], r["drains"],
                   r["halted_ms_per_drain"], r["halted_percent"], r["dropped"],
                   r.get("load_average", 0), r.get("cores", 0))]
    m = results.get("model")
    if m:
        out += ["*On a probe link, modelled* (`bench/trace_link_model.cpp`): velto trace's own "
                "drain rule (the interval aims at a ring half full, 2 ms to 0.5 s) and the "
                "house's link model, round trips × latency + bytes / bandwidth; per drain on an "
                "all-stop server the interrupt, one batch, the read index written back, the "
                "resume, the target halted throughout and recording nothing meanwhile. An "
                "all-stop server can keep up with any rate by halting the target longer, so "
                "the rate is the highest with 0 dropped for 60 s **and** the target halted at "
                "most 10 % of the time; non-stop: never halted, the drain racing the target.\n",
                "| link | ring slots | all-stop: events/s | halted at it | all-stop at 10,000/s: "
                "halted | non-stop: events/s |", "|---|---:|---:|---:|---:|---:|"]
        for p in m:
            if p["halted_percent_at_highest"] > p.get("max_halted_percent", 10):
                best, halted = "none", "%.1f %% at least" % p["halted_percent_at_highest"]
            else:
                best = "%.0f" % p["highest_rate"]
                halted = "%.1f %%" % p["halted_percent_at_highest"]
            out.append("| %s | %d | %s | %s | %.1f %% | %.0f |"
                       % (p["profile"], p["capacity"], best, halted,
                          p["halted_percent_at_10k"], p["highest_rate_non_stop"]))
        out.append("\nAt 20 ms a drain costs three round trips, 60 ms: the longest interval "
                   "(0.5 s) alone keeps it above 10 % halted, whatever the rate. The test "
                   "kernel's ring is 512 slots; a board's may be larger.\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velto", required=True)
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--seconds", type=float, default=20)
    ap.add_argument("--out", required=True)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="velto-trace-bench-") as work:
        results = {"convert": convert(args, work)}
        results["record"] = record(args, work)
        model = os.path.join(work, "model.json")
        subprocess.run([args.model, "--json", model], check=True, timeout=120,
                       stdout=subprocess.DEVNULL)
        results["model"] = json.load(open(model))
    json.dump(results, open(args.out, "w"), indent=2)
    print("\n".join(section(results)))


if __name__ == "__main__":
    sys.exit(main())
