#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The trace recorder's cost on the target, counted by QEMU: instructions
per hook call and bytes per event.

    trace_hooks.py --firmware-dir BUILD/firmware [--seconds S] [--out JSON] [VARIANT ...]

Instructions: the variant's demo runs under QEMU with one instruction per
translation block, unchained (-singlestep -d exec,nochain), its log
filtered to the recorder's own functions (-dfilter: every VeltoTrace_ and
vt_ function from the symbol table, the compiler's helpers they call, and
the port's timestamp function on the ARM cores); every line is one instruction
executed there, and a call begins at a line on a public hook's first
address. Per hook: the calls counted and their instructions (min, median,
max); the median is the usual path (no TIME_HIGH pair, ring not full).

Bytes per event: the same demo under -icount for the same time, halted and
its ring read through gdb: 8 x slots written / events written (the events
still in the ring plus those overwritten, `dropped`), the TIME_HIGH pairs
and second slots included.

Defaults: cm4f-v42200 (Cortex-M4), cm0-v42200 (Cortex-M0) and
arm926-v38802 (ARM926), 1 s each. With --out the figures go to JSON too,
for bench/report.py (trace_hooks_section).
Under QEMU the timestamp is the tick count and SysTick (QEMU models no
DWT): the path a board without a cycle counter takes."""
import argparse
import collections
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "firmware", "tools"))
import qemu_run  # noqa: E402
import trace_check  # noqa: E402
import truth as truth_file  # noqa: E402

HOOKS = ("VeltoTrace_TaskSwitchedIn", "VeltoTrace_IsrEnter", "VeltoTrace_IsrExit",
         "VeltoTrace_TaskReady", "VeltoTrace_TaskCreate", "VeltoTrace_TaskDelete",
         "VeltoTrace_TaskRename", "VeltoTrace_Mark", "VeltoTrace_MarkText")
LINE = re.compile(r"^Trace \d+: \S+ \[[0-9a-f]+/([0-9a-f]+)/")


def recorder_functions(elf, syms):
    """The recorder's functions, the compiler's helpers they call (the
    Cortex-M0's 64-bit multiply) and the port's timestamp function."""
    names = {n for n, (_, s) in syms.items()
             if s and (n.startswith("VeltoTrace_") or n.startswith("vt_"))}
    names |= {n for n in ("OS__TraceTimestamp",) if n in syms}
    dis = subprocess.run(["arm-none-eabi-objdump", "-d", elf], check=True, capture_output=True,
                         text=True).stdout
    inside = False
    for line in dis.splitlines():
        m = re.match(r"^[0-9a-f]+ <(\S+)>:", line)
        if m:
            inside = m.group(1) in names
            continue
        c = re.search(r"\sbl\s+[0-9a-f]+ <(__\w+)>", line)
        if inside and c:
            names.add(c.group(1))
    return names


def count_instructions(qemu, truth, elf, seconds):
    syms = truth_file.read_symbols("arm-none-eabi-nm", elf)
    ranges = ["0x%x+0x%x" % (syms[n][0] & ~1, syms[n][1]) for n in recorder_functions(elf, syms)]
    entries = {syms[h][0] & ~1: h for h in HOOKS}
    with tempfile.TemporaryDirectory() as tmp:
        log = os.path.join(tmp, "exec.log")
        proc = subprocess.Popen(
            [qemu] + truth["qemu_args"] + ["-kernel", elf, "-singlestep", "-d", "exec,nochain",
                                           "-dfilter", ",".join(ranges), "-D", log],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=dict(os.environ, QEMU_AUDIO_DRV="none"))
        time.sleep(seconds)
        qemu_run.stop(proc, seconds=3)
        calls = collections.defaultdict(list)
        hook, n = None, 0
        with open(log) as f:
            for line in f:
                m = LINE.match(line)
                if not m:
                    continue
                pc = int(m.group(1), 16)
                if pc in entries:
                    if hook:
                        calls[hook].append(n)
                    hook, n = entries[pc], 0
                n += 1
        # The last call may have been cut by the stop: left out.
    return calls


def bytes_per_event(args, truth, elf):
    icount = truth["trace"]["schedule"]["qemu_args"][:2]
    started = qemu_run.boot_qemu(args.qemu, truth["qemu_args"] + icount, elf,
                                 dict(os.environ, QEMU_AUDIO_DRV="none"), subprocess.DEVNULL,
                                 subprocess.DEVNULL, stop_seconds=3)
    if started is None:
        return None
    qemu, port = started
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "ring")
        # Halts once the kernel's tick count passed 3000 (3 s of its time).
        try:
            trace_check.run_gdb(args.gdb, port, elf, [
                "watch -l OS_Global.Time if OS_Global.Time == 3000", "continue", "delete"]
                + trace_check.dump_commands(prefix), seconds=120)
        finally:
            qemu_run.stop(qemu, seconds=3)
        control, ring = trace_check.read_dump(prefix)
    events = trace_check.decode(control, ring)
    in_ring = sum(1 for t, _, _, _ in events if t not in (0x09, 0x0A))
    written, dropped = control[5], control[8]
    return 8.0 * written / (in_ring + dropped), in_ring + dropped, written


def measure(args, v):
    truth = json.load(open(os.path.join(args.firmware_dir, v + ".json")))
    elf = os.path.join(args.firmware_dir, v + ".elf")
    calls = count_instructions(args.qemu, truth, elf, args.seconds)
    r = {"variant": v, "cpu": truth["cpu"], "timestamp": truth["trace"]["timestamp"]["source"],
         "hooks": {h: {"calls": len(c), "min": min(c), "median": statistics.median(c),
                       "max": max(c)} for h, c in calls.items() if c}}
    b = bytes_per_event(args, truth, elf)
    if b:
        r["bytes_per_event"], r["events"], r["slots"] = b
    return r


def trace_hooks_section(results):
    """The "Trace recorder" section of docs/performance.md."""
    out = ["## Trace recorder\n"]
    if not results or not results.get("variants"):
        out.append("Not measured in this run (no firmware, or no QEMU).\n")
        return out
    out.append("`bench/trace_hooks.py`: the cost of the trace recorder's hooks on the target, "
               "counted by QEMU. Instructions: the demo runs with one instruction per "
               "translation block, unchained (`-singlestep -d exec,nochain`), its log filtered "
               "to the recorder's functions (`-dfilter`: every `VeltoTrace_` and `vt_` function, "
               "the compiler's helpers they call, the port's timestamp function); each line is "
               "one instruction executed, a call starts at a hook's first address and runs to "
               "the next call. The median is the usual path (no `TIME_HIGH` pair, the ring not "
               "full, flight-recorder mode); the maximum adds a `TIME_HIGH` pair or an "
               "interrupt's hook between. Bytes per event: the same demo under `-icount` for "
               "3 s of its kernel time, its ring read through gdb: 8 x slots written / events "
               "written (those in the ring plus `dropped`, the overwritten ones).\n")
    out.append("Under QEMU the timestamp is the tick count with SysTick on Cortex-M (QEMU models "
               "no DWT) and the tick count with the SP804 on the ARM cores: the paths of a "
               "board without a cycle counter. On a board with one, the DWT path replaces "
               "SysTick's four register reads and its multiply by one read of the cycle "
               "counter.\n")
    out.append("| CPU | timestamp | switch | interrupt entry | interrupt exit | ready | create "
               "| bytes per event |")
    out.append("|---|---|---:|---:|---:|---:|---:|---:|")

    def med(r, h):
        c = r["hooks"].get(h)
        return "%d (%d-%d)" % (c["median"], c["min"], c["max"]) if c else "-"
    for r in results["variants"]:
        bpe = "%.2f" % r["bytes_per_event"] if "bytes_per_event" in r else "-"
        out.append(f"| {r['cpu']} ({r['variant']}) | {r['timestamp']} | "
                   f"{med(r, 'VeltoTrace_TaskSwitchedIn')} | {med(r, 'VeltoTrace_IsrEnter')} | "
                   f"{med(r, 'VeltoTrace_IsrExit')} | {med(r, 'VeltoTrace_TaskReady')} | "
                   f"{med(r, 'VeltoTrace_TaskCreate')} | {bpe} |")
    out.append("")
    m4 = [r for r in results["variants"] if r["cpu"] == "cortex-m4f"
          and "VeltoTrace_TaskSwitchedIn" in r["hooks"]]
    if m4:
        n = m4[0]["hooks"]["VeltoTrace_TaskSwitchedIn"]["median"]
        out.append(f"A switch on the Cortex-M4: {n:g} instructions "
                   f"({'within' if n <= 60 else 'above'} the target of 60); 8 bytes.\n")
    out.append("Instructions per call: median (min-max); a minimum far below the median is a "
               "call cut by an interrupt's hook before it masked interrupts. Targets: at most 8 "
               "bytes per switch, "
               "interrupt entry or exit, ready and mark event (each is one 8-byte slot; a "
               "creation and a rename take two), and at most 60 instructions for a switch on "
               "the Cortex-M4. The interrupt entry's median is the SysTick's own, whose hook "
               "runs before the kernel counts the tick (the timestamp's correction for it); the "
               "Cortex-M0 builds its 32 x 32-bit product from 16-bit ones (ARMv6-M has no "
               "long multiply).\n")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware-dir", required=True)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--seconds", type=float, default=1.0)
    ap.add_argument("--out", help="the figures as JSON")
    ap.add_argument("variants", nargs="*",
                    default=["cm4f-v42200", "cm0-v42200", "arm926-v38802"])
    args = ap.parse_args()
    results = {"variants": []}
    for v in args.variants:
        r = measure(args, v)
        results["variants"].append(r)
        print("%s (%s, timestamp: %s)" % (v, r["cpu"], r["timestamp"]))
        for hook in HOOKS:
            c = r["hooks"].get(hook)
            if c:
                print("  %-26s %7d calls  instructions min %3d  median %3d  max %3d"
                      % (hook, c["calls"], c["min"], c["median"], c["max"]))
        if "bytes_per_event" in r:
            print("  bytes per event: %.2f (%d events in %d slots, 3 s of kernel time)"
                  % (r["bytes_per_event"], r["events"], r["slots"]))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
