#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""velto gdbserver on a crash dump: the CPU time (user + system) the server
spends on gdb's `info threads` plus `thread apply all bt`, for one or more
velto binaries measured side by side in one run.

QEMU runs the 100-task benchmark firmware for a moment and stops; gdb takes
a dump from it (the RAM sections with `dump binary memory`, the registers as
`info registers` prints them) and QEMU is stopped. Then each binary serves
the dump, on a free loopback port and on gdb's pipe (--stdio), in turns
(runs × modes × binaries), and gdb-multiarch in batch mode runs the two
commands; the server's CPU time
is read from /proc before and after them. What gdb shows (threads, names,
every thread's registers and backtrace) must be the same for every binary.
Only the processes this script starts are stopped, always; every wait is
bounded.

Usage: dump_serve.py --velto [NAME=]BIN [--velto [NAME=]BIN ...] --bench-dir DIR
                     [--firmware bench-cm3-100] [--runs N] [--out JSON]
"""
import argparse
import json
import os
import re
import shlex
import statistics
import subprocess
import sys
import tempfile
import time

from benchlib import MACHINES, start_paused_qemu, stop

TAKE_DUMP = r"""
import gdb, re
gdb.execute("set pagination off")
gdb.execute("target remote 127.0.0.1:%(port)d")
low = high = None
for line in gdb.execute("info files", to_string=True).splitlines():
    m = re.match(r"\s*0x([0-9a-f]+) - 0x([0-9a-f]+) is (\S+)", line)
    if m and m.group(3) in (".data", ".bss", ".stack", ".stacks"):
        s, e = int(m.group(1), 16), int(m.group(2), 16)
        low = s if low is None else min(low, s)
        high = e if high is None else max(high, e)
gdb.execute("dump binary memory %(dir)s/ram.bin 0x%%x 0x%%x" %% (low, high))
open("%(dir)s/regs.txt", "w").write(gdb.execute("info registers", to_string=True))
open("%(dir)s/ram.addr", "w").write("0x%%x" %% low)
gdb.execute("detach")
"""

SERVE_DUMP = r"""
import gdb, json, os
gdb.execute("set pagination off")
gdb.execute("set confirm off")
gdb.execute("target remote %(target)s")
def server():
    # The server itself, or (on a pipe) the velto process below gdb.
    if %(pid)d:
        return %(pid)d
    todo = [os.getpid()]
    while todo:
        pid = todo.pop()
        for task in os.listdir("/proc/%%d/task" %% pid):
            for child in open("/proc/%%d/task/%%s/children" %% (pid, task)).read().split():
                if open("/proc/%%s/comm" %% child).read().strip() == "velto":
                    return int(child)
                todo.append(int(child))
    raise RuntimeError("no velto process below gdb")
pid = server()
def cpu():
    fields = open("/proc/%%d/stat" %% pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
c0 = cpu()
threads = gdb.execute("info threads", to_string=True)
bt = gdb.execute("thread apply all bt", to_string=True)
c1 = cpu()
regs = gdb.execute("thread apply all info registers", to_string=True)
print("BENCH " + json.dumps({"cpu": c1 - c0, "threads": threads, "bt": bt, "regs": regs}))
gdb.execute("detach")
"""


def gdb_batch(gdb, elf, script_text, timeout=120):
    with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
        f.write(script_text)
        script = f.name
    try:
        return subprocess.run([gdb, "-nx", "-batch", "-ex", "source " + script, elf],
                              capture_output=True, text=True, timeout=timeout).stdout
    finally:
        os.unlink(script)


def take_dump(elf, machine, gdb, work):
    qemu, port = start_paused_qemu(elf, machine, 1.0)
    try:
        gdb_batch(gdb, elf, TAKE_DUMP % {"port": port, "dir": work})
    finally:
        stop(qemu)
    return open(os.path.join(work, "ram.addr")).read().strip()


def serve_once(velto, elf, mem, regs, gdb, stdio):
    if stdio:
        command = " ".join(shlex.quote(a) for a in [velto, "gdbserver", "--stdio", "--elf", elf,
                                                     "--mem", mem, "--regs", regs])
        return result_of(gdb_batch(gdb, elf, SERVE_DUMP % {"target": "| " + command, "pid": 0}))
    server = subprocess.Popen(
        [velto, "gdbserver", "--elf", elf, "--mem", mem, "--regs", regs, "--listen",
         "127.0.0.1:0"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE, text=True)
    try:
        port = None
        deadline = time.monotonic() + 20
        while port is None and time.monotonic() < deadline:
            line = server.stderr.readline()
            if not line:
                break
            m = re.search(r"listening on [0-9.]+:(\d+)", line)
            if m:
                port = int(m.group(1))
        if port is None:
            raise RuntimeError("%s gdbserver did not start" % velto)
        return result_of(gdb_batch(gdb, elf, SERVE_DUMP % {"target": "127.0.0.1:%d" % port,
                                                           "pid": server.pid}))
    finally:
        stop(server)


def result_of(out):
    for line in out.splitlines():
        if line.startswith("BENCH "):
            return json.loads(line[6:])
    raise RuntimeError("gdb gave no result:\n" + out[-2000:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velto", action="append", required=True)
    ap.add_argument("--bench-dir", required=True)
    ap.add_argument("--firmware", default="bench-cm3-100")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--out")
    args = ap.parse_args()

    named = [v.split("=", 1) if "=" in v else (v, v) for v in args.velto]
    binaries = dict(named)
    args.velto = [name for name, _ in named]
    elf = os.path.join(args.bench_dir, args.firmware + ".elf")
    machine = MACHINES[args.firmware.split("-")[1]]
    work = tempfile.mkdtemp(prefix="velto-dump-bench-")
    address = take_dump(elf, machine, args.gdb, work)
    mem = "%s=%s" % (address, os.path.join(work, "ram.bin"))
    regs = os.path.join(work, "regs.txt")

    modes = {"port": False, "stdio": True}
    cpu = {m: {v: [] for v in args.velto} for m in modes}
    shown = {}
    for _ in range(args.runs):
        for mode, stdio in modes.items():
            for velto in args.velto:
                r = serve_once(binaries[velto], elf, mem, regs, args.gdb, stdio)
                cpu[mode][velto].append(r["cpu"])
                shown.setdefault((mode, velto), (r["threads"], r["bt"], r["regs"]))
    first = next(iter(shown.values()))
    same = all(s == first for s in shown.values())
    result = {
        "firmware": args.firmware,
        "runs": args.runs,
        "threads": first[0].count("Thread "),
        "frames": first[1].count("\n#"),
        "same_output": same,
        "cpu_s": {m: {v: statistics.median(c) for v, c in by.items()} for m, by in cpu.items()},
        "cpu_runs": cpu,
    }
    print(json.dumps(result, indent=1))
    if args.out:
        json.dump(result, open(args.out, "w"), indent=1)
    if not same:
        for (mode, velto), s in shown.items():
            if s != first:
                print("%s (%s) shows other threads, backtraces or registers" % (velto, mode),
                      file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
