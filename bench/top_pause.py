#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""How long velto top halts the target per refresh on a probe link.

QEMU runs a benchmark firmware (8, 32, 100 tasks); velto top refreshes it
five times a second through the relay of benchlib, which counts every
refresh's round trips and bytes on the probe link. The first refreshes
(the connection, the first walk of the task list, the first scans of the
stacks, a few per refresh) are left out: the figures are per refresh
after them, from the relay's counts; the first ones are given apart. For each link profile
the pause is modelled from the counts as

  round trips * latency + bytes / bandwidth

(the house's model of bench/probe_link.py), and measured once with the
relay pacing the link to the profile: velto top's own paused_ms, from its
halt to its resume, median over the refreshes.

Only the processes started here are stopped; every wait is bounded.

Usage: top_pause.py --velto BIN --bench-dir DIR --out JSON [--quick]
"""
import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import time

from benchlib import MACHINES, Relay, boot_qemu, stop

# (name, latency s, bandwidth bytes/s)
PROFILES = (("0.1 ms, 4 MB/s", 0.0001, 4e6), ("1 ms, 1 MB/s", 0.001, 1e6),
            ("4 ms, 200 KB/s", 0.004, 2e5), ("20 ms, 1 MB/s", 0.020, 1e6))


def modelled_ms(counts, latency, bandwidth):
    return 1000 * (counts["round_trips"] * latency + counts["bytes"] / bandwidth)


def start_top(velto, elf, port, count, interval):
    """velto top --json through 127.0.0.1:port, its output on a pipe."""
    return subprocess.Popen(
        [velto, "top", "--elf", elf, "--gdb", "127.0.0.1:%d" % port, "--json", "--count",
         str(count), "--interval", str(interval)],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run_a_while(port, seconds):
    """Resumes the target halted at reset and lets it set up its tasks."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"+$c#63")
        s.recv(16)  # its acknowledgement
    time.sleep(seconds)


def measure(args, fw, latency=0.0, bandwidth=None):
    qemu = relay = top = None
    try:
        env = dict(os.environ, QEMU_AUDIO_DRV="none")
        started = boot_qemu(args.qemu, ["-M", fw["machine"], "-nographic", "-serial", "none",
                                        "-monitor", "none"],
                            fw["elf"], env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if started is None:
            raise RuntimeError("QEMU did not start")
        qemu, qport = started
        run_a_while(qport, 0.5)
        relay = Relay(qport, latency, bandwidth)
        relay.start()
        # Until every stack has had its first scan (spread over the first
        # refreshes), then the refreshes counted.
        top = start_top(args.velto, fw["elf"], relay.port, args.refreshes + 40, args.interval)
        deadline = time.monotonic() + args.timeout
        warmup, refreshes, first = [], [], None
        while len(refreshes) < args.refreshes and time.monotonic() < deadline:
            line = top.stdout.readline()
            if not line:
                break
            refresh = json.loads(line)
            if first is None:
                warmup.append(refresh)
                if all(t["stack"]["used"] is not None for t in refresh["tasks"]):
                    first = relay.snapshot()
                continue
            refreshes.append(refresh)
        last = relay.snapshot()
        if len(refreshes) < args.refreshes:
            raise RuntimeError("velto top gave %d of %d refreshes: %s" %
                               (len(refreshes), args.refreshes, top.stderr.read()[-400:]))
        n = len(refreshes)
        counts = {"round_trips": (last["round_trips"] - first["round_trips"]) / n,
                  "bytes": (last["bytes_up"] + last["bytes_down"] - first["bytes_up"] -
                            first["bytes_down"]) / n,
                  "bytes_down": (last["bytes_down"] - first["bytes_down"]) / n,
                  "memory_packets": (last["memory_packets"] - first["memory_packets"]) / n}
        return {"counts": counts,
                "paused_ms": statistics.median(r["paused_ms"] for r in refreshes),
                "tasks": len(refreshes[-1]["tasks"]),
                "first_refreshes": {"count": len(warmup),
                                    "paused_ms_max": max(r["paused_ms"] for r in warmup),
                                    "round_trips_max": max(r["round_trips"] for r in warmup)}}
    finally:
        stop(top)
        stop(qemu)
        if relay is not None:
            relay.stop()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--velto", required=True, help="the velto CLI")
    ap.add_argument("--bench-dir", required=True, help="benchmark firmware (bench-PORT-N.elf)")
    ap.add_argument("--out", required=True, help="JSON file of all figures")
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--ports", default="cm4f,cm3,arm926", help="ports, comma-separated")
    ap.add_argument("--tasks", default="8,32,100", help="task counts")
    ap.add_argument("--refreshes", type=int, default=10,
                    help="refreshes counted per run (default 10)")
    ap.add_argument("--interval", type=float, default=0.2, help="seconds between refreshes")
    ap.add_argument("--timeout", type=float, default=60, help="seconds a run may take")
    ap.add_argument("--quick", action="store_true", help="Cortex-M4F only, no paced runs")
    args = ap.parse_args()
    if args.refreshes < 1:
        ap.error("--refreshes must be at least 1")
    ports = ["cm4f"] if args.quick else [p for p in args.ports.split(",") if p]
    results = []
    started = time.monotonic()
    for port in ports:
        for n in [int(x) for x in args.tasks.split(",") if x]:
            elf = os.path.join(args.bench_dir, "bench-%s-%d.elf" % (port, n))
            if not os.path.exists(elf):
                print("top_pause: no %s" % elf, file=sys.stderr)
                continue
            fw = {"name": "bench-%s-%d" % (port, n), "elf": elf, "machine": MACHINES[port],
                  "port": port, "tasks": n}
            try:
                loopback = measure(args, fw)
                entry = dict(fw, loopback=loopback, profiles=[])
                for name, latency, bandwidth in PROFILES:
                    profile = {"name": name, "latency_s": latency,
                               "bandwidth_bytes_per_s": bandwidth,
                               "modelled_ms": modelled_ms(loopback["counts"], latency, bandwidth)}
                    # Paced runs on the Cortex-M4F firmware: the model checked.
                    if port == "cm4f" and not args.quick:
                        profile["measured_paused_ms"] = measure(args, fw, latency,
                                                                bandwidth)["paused_ms"]
                    entry["profiles"].append(profile)
                results.append(entry)
                print("%s: %.1f round trips, %.1f KB, %.2f ms halted on loopback" %
                      (fw["name"], loopback["counts"]["round_trips"],
                       loopback["counts"]["bytes"] / 1000, loopback["paused_ms"]), flush=True)
            except (RuntimeError, OSError, ValueError) as e:
                print("top_pause: %s: %s" % (fw["name"], e), file=sys.stderr)
    with open(args.out, "w") as f:
        json.dump({"description": "velto top --json --interval %g through a counting relay in "
                                  "front of QEMU's gdbstub; per refresh once every stack has "
                                  "been scanned, %d refreshes per run" %
                                  (args.interval, args.refreshes),
                   "model": "round trips * latency + bytes / bandwidth",
                   "seconds": time.monotonic() - started, "firmware": results}, f, indent=2)
    print("top_pause: %d firmware in %.0f s, wrote %s" %
          (len(results), time.monotonic() - started, args.out))
    return 0 if results else 1


if __name__ == "__main__":
    sys.exit(main())
