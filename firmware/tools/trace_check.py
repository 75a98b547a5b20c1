#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the trace recorder on the test kernel under QEMU.

    trace_check.py --dir BUILD/firmware [VARIANT ...]

For each variant: the known-schedule workload (DemoTraceSelect = schedule)
under -icount, halted where it stops its recording; its ring decoded must
hold exactly the events of tools/trace_schedule.py (the ground truth's
"trace" "schedule"), each in its tick, with
timestamps that never go back. For one variant per port family besides: the
demo with the ring in streaming mode, left to fill, drained once by hand
(read_index = write_index), run on: the first event after the drain must be
the gap slot with the exact count dropped. QEMU is always stopped, every
wait is bounded; exit status 0 when everything passed."""
import argparse
import concurrent.futures
import glob
import json
import os
import struct
import subprocess
import sys
import tempfile

import qemu_run
import truth as truth_file

TYPES = {0x01: "switch", 0x02: "isr_enter", 0x03: "isr_exit", 0x04: "ready", 0x05: "create",
         0x06: "delete", 0x07: "rename", 0x08: "mark_text", 0x09: "time_high", 0x0A: "dropped",
         0x0F: "arg"}
CONTROL = "<IHHIIIIIIIII4x"
STREAMING_VARIANTS = ("cm4f-v42200", "cm0-v42200", "arm926-v38802")


def symbols(elf):
    return {n: a for n, (a, _) in truth_file.read_symbols("arm-none-eabi-nm", elf).items()}


def strings(elf, syms):
    """The ELF's bytes by address, for the names and texts events point at."""
    with tempfile.TemporaryDirectory() as tmp:
        image = os.path.join(tmp, "text.bin")
        subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "--only-section=.text", elf,
                        image], check=True, capture_output=True)
        out = open(image, "rb").read()
    base = syms["__velto_image_start"]

    def text(address):
        i = address - base
        if not 0 <= i < len(out):
            return None
        return out[i:out.index(b"\0", i)].decode()
    return text


def decode(control, ring):
    """The events of the ring, oldest first: (type, timestamp, payload, arg)."""
    magic, version, _, cap, _, write, _, mode, dropped, hz, high, flags = control
    slots = [struct.unpack_from("<II", ring, 8 * (i % cap)) for i in range(max(0, write - cap), write)]
    # The high part of each slot's time, from the newest backwards.
    his = [0] * len(slots)
    h = high
    for i in range(len(slots) - 1, -1, -1):
        his[i] = h
        w0, w1 = slots[i]
        if w0 >> 24 == 0x0F and i > 0 and slots[i - 1][0] >> 24 == 0x09:
            h = w1  # passing a TIME_HIGH pair backwards: the previous high part
    events = []
    i = 0
    while i < len(slots):
        w0, w1 = slots[i]
        t = w0 >> 24
        ts = (his[i] << 24) | (w0 & 0xFFFFFF)
        arg = None
        if t in (0x05, 0x07, 0x09) and i + 1 < len(slots) and slots[i + 1][0] >> 24 == 0x0F:
            arg = slots[i + 1][1]
            i += 1
        i += 1
        if t == 0x0F:
            continue  # an event's second slot whose head was overwritten
        events.append((t, ts, w1, arg))
    return events


def run_gdb(gdb, port, elf, commands, seconds=30):
    cmd = [gdb, "-batch", "-nx", "-ex", "set pagination off",
           "-ex", "target remote 127.0.0.1:%d" % port]
    for c in commands:
        cmd += ["-ex", c]
    return subprocess.run(cmd + [elf], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=seconds)


def dump_commands(prefix):
    return ["dump binary memory %s.ctrl &velto_trace_control ((char*)&velto_trace_control)+48"
            % prefix,
            "dump binary memory %s.ring velto_trace_control.buffer "
            "velto_trace_control.buffer+8*velto_trace_control.capacity" % prefix]


def read_dump(prefix):
    control = struct.unpack(CONTROL, open(prefix + ".ctrl", "rb").read())
    return control, open(prefix + ".ring", "rb").read()


def boot(args, truth, elf, extra):
    syms = symbols(elf)
    qargs = truth["qemu_args"] + extra
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    return syms, qemu_run.boot_qemu(args.qemu, qargs, elf, env, subprocess.DEVNULL,
                                    subprocess.DEVNULL, stop_seconds=3)


def as_expected(events, text):
    """The decoded events in trace_schedule's terms."""
    names = {}
    out = []
    for t, ts, payload, arg in events:
        kind = "mark" if t >= 0x80 else TYPES.get(t, "0x%02x" % t)
        e = {"event": kind}
        if kind in ("create", "rename"):
            names.setdefault(payload, text(arg))
            e.update(task=names[payload], name=text(arg))
        elif kind in ("switch", "ready", "delete"):
            e["task"] = names.get(payload, "0x%08x" % payload) if payload else None
        elif kind in ("isr_enter", "isr_exit"):
            e["number"] = payload
        elif kind == "mark":
            e.update(id=t & 0x7F, value=payload)
        elif kind == "mark_text":
            e["text"] = text(payload)
        else:
            e["payload"] = payload
        out.append((e, ts))
    return out


def check_schedule(args, truth_path):
    truth = json.load(open(truth_path))
    name = truth["variant"]
    elf = os.path.join(os.path.dirname(truth_path), truth["elf"])
    fails = []
    schedule = truth["trace"]["schedule"]
    syms, started = boot(args, truth, elf, schedule["qemu_args"])
    if started is None:
        return ["%s: QEMU did not start" % name]
    qemu, port = started
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "ring")
        try:
            res = run_gdb(args.gdb, port, elf, [
                "break %s if velto_trace_control.magic == 0x%x" % (schedule["stops_in"], 0x43525456),
                "continue"] + dump_commands(prefix))
        except subprocess.TimeoutExpired:
            return ["%s: the workload did not stop its recording" % name]
        finally:
            qemu_run.stop(qemu, seconds=3)
        if not os.path.exists(prefix + ".ring"):
            return ["%s: no ring read: %s" % (name, res.stdout[-400:] + res.stderr[-400:])]
        control, ring = read_dump(prefix)
    magic, version, slot_size, cap, _, write, _, mode, dropped, hz, _, flags = control
    if (magic, version, slot_size, mode, dropped) != (0x43525456, 1, 8, 1, 0) or write > cap:
        fails.append("%s: control block %r" % (name, control))
    got = as_expected(decode(control, ring), strings(elf, syms))
    want = schedule["events"]
    period = hz // 1000
    last = -1
    for i, (e, ts) in enumerate(got):
        if ts < last:
            fails.append("%s: event %d goes back in time (%d after %d)" % (name, i, ts, last))
        last = ts
        if i < len(want):
            w = dict(want[i])
            tick = w.pop("tick")
            if e != w:
                fails.append("%s: event %d is %r, expected %r" % (name, i, e, w))
                break
            if ts // period != tick:
                fails.append("%s: event %d %r at %d, not in tick %d" % (name, i, e, ts, tick))
                break
    if len(got) != len(want):
        fails.append("%s: %d events, expected %d" % (name, len(got), len(want)))
    print("%s: schedule %s (%d events)" % (name, "FAIL" if fails else "ok", len(got)))
    return fails


def check_streaming(args, truth_path):
    truth = json.load(open(truth_path))
    name = truth["variant"]
    elf = os.path.join(os.path.dirname(truth_path), truth["elf"])
    select = truth["trace"]["select"]
    icount = truth["trace"]["schedule"]["qemu_args"][:2]
    syms, started = boot(args, truth, elf, icount + [
        "-device", "loader,addr=0x%x,data=0x%x,data-len=4" % (select["address"],
                                                              select["streaming"])])
    if started is None:
        return ["%s: QEMU did not start" % name]
    qemu, port = started
    # Runs (deterministically) until 20 events were dropped, drains the
    # ring, and stops at the first event written after that.
    with tempfile.TemporaryDirectory() as tmp:
        prefix = os.path.join(tmp, "ring")
        try:
            run_gdb(args.gdb, port, elf, [
                "watch -l velto_trace_control.dropped if velto_trace_control.dropped == 20",
                "continue", "delete",
                "dump binary memory %s.full &velto_trace_control ((char*)&velto_trace_control)+48"
                % prefix,
                "set var velto_trace_control.read_index = velto_trace_control.write_index",
                "watch -l velto_trace_control.write_index", "continue", "delete"]
                + dump_commands(prefix))
        except subprocess.TimeoutExpired:
            return ["%s: streaming run timed out" % name]
        finally:
            qemu_run.stop(qemu, seconds=3)
        if not os.path.exists(prefix + ".ring"):
            return ["%s: no ring read" % name]
        full = struct.unpack(CONTROL, open(prefix + ".full", "rb").read())
        control, ring = read_dump(prefix)
    fails = []
    cap, write_full, dropped_full = full[3], full[5], full[8]
    if full[7] != 0 or dropped_full == 0 or write_full > cap:
        fails.append("%s: a ring left undrained: %r" % (name, full))
    # The slots written after the drain: [TIME_HIGH pair], the gap, the event.
    new = [struct.unpack_from("<II", ring, 8 * (i % cap)) for i in range(write_full, control[5])]
    kinds = [w0 >> 24 for w0, _ in new]
    if kinds[:1] == [0x09]:
        new, kinds = new[2:], kinds[2:]
    if len(new) < 2 or kinds[0] != 0x0A or new[0][1] != dropped_full:
        fails.append("%s: after the drain %r, expected the gap slot with %d" %
                     (name, new, dropped_full))
    if control[8] != dropped_full:
        fails.append("%s: dropped %d after the drain, %d before" % (name, control[8], dropped_full))
    print("%s: streaming %s (%d dropped)" % (name, "FAIL" if fails else "ok", dropped_full))
    return fails


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("VELTO_JOBS", "4")))
    ap.add_argument("variants", nargs="*")
    args = ap.parse_args()
    paths = ([os.path.join(args.dir, v + ".json") for v in args.variants] if args.variants
             else sorted(glob.glob(os.path.join(args.dir, "*-v*.json"))))
    jobs = [(check_schedule, p) for p in paths]
    jobs += [(check_streaming, p) for p in paths
             if os.path.basename(p)[:-5] in STREAMING_VARIANTS]
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        fails = [f for fs in pool.map(lambda j: j[0](args, j[1]), jobs) for f in fs]
    for f in fails:
        print("FAIL " + f)
    print("trace: %d checks, %d failures" % (len(jobs), len(fails)))
    return 1 if fails else 0


if __name__ == "__main__":
    sys.exit(main())
