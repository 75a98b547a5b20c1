#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""gdb through velto gdbserver: the wall time of `info threads` plus
`thread apply all bt`, and the round trips they caused upstream.

QEMU runs a firmware on a free loopback port; a counting relay in this
script stands between the proxy and QEMU and notes every request packet the
proxy sends upstream; gdb-multiarch in batch mode connects to the proxy and
times the two commands. Only the processes this script starts are stopped,
always, also when a run fails; every wait is bounded.

Usage: gdb_proxy.py --velto BIN --firmware-dir DIR [--bench-dir DIR] --out JSON
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

from benchlib import MACHINES, Relay, start_paused_qemu, start_proxy, stop

GDB_SCRIPT = r"""
import gdb, json, time
gdb.execute("set pagination off")
gdb.execute("set confirm off")
tc = time.monotonic()
gdb.execute("target remote 127.0.0.1:%(port)d")
t0 = time.monotonic()
threads = gdb.execute("info threads", to_string=True)
t1 = time.monotonic()
bt = gdb.execute("thread apply all bt", to_string=True)
t2 = time.monotonic()
print("BENCH " + json.dumps({"tc": tc, "t0": t0, "t1": t1, "t2": t2,
                             "threads": threads.count("Thread "),
                             "frames": bt.count("\n#")}))
gdb.execute("detach")
"""


def measure(velto, name, elf, machine, gdb, count):
    """One gdb session. With count, relays note the traffic on both sides of
    the proxy (and slow it down); without, only the times are taken."""
    qemu = proxy = None
    relay = front = None
    try:
        qemu, qport = start_paused_qemu(elf, machine, 1.0)
        upstream = qport
        if count:
            relay = Relay(qport)
            relay.start()
            upstream = relay.port
        proxy, port, log = start_proxy(velto, elf, upstream)
        if count:
            front = Relay(port)  # gdb's own requests to the proxy
            front.start()
            port = front.port
        with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
            f.write(GDB_SCRIPT % {"port": port})
            script = f.name
        try:
            out = subprocess.run([gdb, "-nx", "-batch", elf, "-x", script],
                                 capture_output=True, text=True, timeout=120)
        finally:
            os.unlink(script)
        m = re.search(r"^BENCH (.*)$", out.stdout, re.M)
        if not m:
            raise RuntimeError("gdb gave no figures: " + (out.stderr or out.stdout)[-400:] +
                               "\nproxy: " + "".join(log)[-600:])
        marks = json.loads(m.group(1))
        if not count:
            return {"firmware": name, "threads": marks["threads"], "frames": marks["frames"],
                    "seconds": marks["t2"] - marks["t0"],
                    "seconds_connect": marks["t0"] - marks["tc"],
                    "seconds_info_threads": marks["t1"] - marks["t0"],
                    "seconds_backtraces": marks["t2"] - marks["t1"]}
        counts = relay.count(marks["t0"], marks["t2"])
        phases = {}
        for phase, (a, b) in (("connect", ("tc", "t0")), ("info_threads", ("t0", "t1")),
                              ("backtraces", ("t1", "t2"))):
            phases[phase] = {"upstream": relay.count(marks[a], marks[b]),
                             "gdb": front.count(marks[a], marks[b])}
        return {"phases": phases,
                "gdb_requests": front.count(marks["t0"], marks["t2"])["requests"],
                "gdb_memory_packets": front.count(marks["t0"], marks["t2"])["memory_packets"],
                "gdb_minimal_memory_packets":
                    front.count(marks["t0"], marks["t2"])["minimal_memory_packets"],
                **counts}
    finally:
        stop(proxy)
        stop(qemu)
        for r in (relay, front):
            if r is not None:
                r.stop()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velto", required=True)
    ap.add_argument("--firmware-dir", required=True, help="test kernel build")
    ap.add_argument("--bench-dir", help="benchmark firmware")
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    cases = []
    for variant, port in (("cm3-v42200", "cm3"), ("cm4f-v42200", "cm4f"),
                          ("arm926-v38802", "arm926")):
        elf = os.path.join(args.firmware_dir, variant + ".elf")
        if os.path.exists(elf):
            cases.append(("demo " + variant, elf, MACHINES[port]))
    if args.bench_dir:
        for port in ("cm4f",):
            for n in (32, 100):
                name = "bench-%s-%d" % (port, n)
                elf = os.path.join(args.bench_dir, name + ".elf")
                if os.path.exists(elf):
                    cases.append((name, elf, MACHINES[port]))
    runs, failed = [], 0
    for name, elf, machine in cases:
        try:
            run = measure(args.velto, name, elf, machine, args.gdb, count=False)
            traffic = measure(args.velto, name, elf, machine, args.gdb, count=True)
            run.update(traffic)
            print("%-22s threads %3d  %.3f s  upstream round trips %4d  'm' %4d  "
                  "gdb requests %4d  'm' %4d" %
                  (name, run["threads"], run["seconds"], run["round_trips"],
                   run["memory_packets"], run["gdb_requests"], run["gdb_memory_packets"]))
            for phase, f in run["phases"].items():
                print("    %-13s upstream %4d (m %4d)  gdb %4d (m %4d)" %
                      (phase, f["upstream"]["round_trips"],
                       f["upstream"]["memory_packets"], f["gdb"]["requests"],
                       f["gdb"]["memory_packets"]))
            runs.append(run)
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
            print("gdb_proxy: %s: %s" % (name, e), file=sys.stderr)
            failed += 1
    with open(args.out, "w") as f:
        json.dump({"description":
                   "gdb-multiarch in batch mode, connected to `velto gdbserver` in front of "
                   "QEMU's gdbstub on loopback, the target paused after a second of run time. Time and upstream traffic from the start of "
                   "`info threads` to the end of `thread apply all bt`; connecting (`target remote`, "
                   "during which the proxy takes its first task list) is shown apart. "
                   "Requests are counted in a second, otherwise equal session by relays on both "
                   "sides of the proxy (the timed session runs without them); an upstream round "
                   "trip is a run of requests without a reply in between.",
                   "runs": runs}, f, indent=2)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
