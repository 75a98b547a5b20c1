# SPDX-License-Identifier: Apache-2.0
# Runs inside gdb-multiarch (batch mode), connected to velto gdbserver in
# front of QEMU running a test-kernel variant. Checks the threads gdb sees
# against the variant's ground truth; prints "E2E-FAIL: ..." per problem and
# "E2E-DONE" at the end.
import json
import os
import re
import sys
import struct

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gdb_support import fail, run_for, run_main  # noqa: E402

truth = json.load(open(os.environ["VELTO_TRUTH"]))
counts = {"suspended": 0, "fpu": 0, "vpr": 0, "refused": 0}


def threads_by_id():
    return {t.ptid[1]: t for t in gdb.selected_inferior().threads()}


def check_thread_list(label):
    text = gdb.execute("info threads", to_string=True)
    by_id = threads_by_id()
    for task in truth["tasks"]:
        t = by_id.get(task["tcb"])
        if t is None:
            fail("%s: no thread for task %s (0x%x)" % (label, task["name"], task["tcb"]))
        elif t.name != task["name"]:
            fail("%s: thread 0x%x is named %r, not %r" % (label, task["tcb"], t.name, task["name"]))
        if '"%s"' % task["name"] not in text:
            fail("%s: 'info threads' does not show %s" % (label, task["name"]))
    return by_id


def debug_row(index):
    table = truth["debug_table"]
    mem = gdb.selected_inferior().read_memory(table["address"] + table["entry_size"] * index,
                                              table["entry_size"])
    values = struct.unpack("<%dI" % (table["entry_size"] // 4), bytes(mem))
    return dict(zip(table["fields"], values))


def info_registers():
    out = {}
    for line in gdb.execute("info registers", to_string=True).splitlines():
        m = re.match(r"^(\w+)\s+(0x[0-9a-fA-F]+)", line)
        if m:
            out[m.group(1)] = int(m.group(2), 16)
    return out


def single_bits(name):
    value = gdb.selected_frame().read_register(name)
    return struct.unpack("<I", struct.pack("<f", float(value)))[0]


def check_vpr(task):
    """With MVE the extended frame holds VPR beside FPSCR: a suspended task's
    VPR is its own or unavailable, never another value (the CPU's, say)."""
    text = gdb.execute("p/x $vpr", to_string=True)
    counts["vpr"] += 1
    if "unavailable" in text:
        return
    got = int(text.split("=")[1].strip(), 16)
    if task.get("vpr") is None or got != task["vpr"]:
        fail("%s: vpr is 0x%x, the task's own is %s" % (task["name"], got, task.get("vpr")))


def check_backtrace(task, bt):
    """A task's backtrace: a blocked task's starts in the kernel service it
    waits in, and every one reaches the task's function, with no frame of
    an unknown address but the last, where the task's LR 0 ends it."""
    name = task["name"]
    frames = [l for l in bt.splitlines() if l.startswith("#")]
    waits = task.get("waits_in")
    if waits and (not frames or " %s (" % waits["symbol"] not in frames[0]):
        fail("%s: bt does not start in %s:\n%s" % (name, waits["symbol"], bt))
    if task["code"]["symbol"] not in bt:
        fail("%s: bt does not reach %s:\n%s" % (name, task["code"]["symbol"], bt))
    if frames and "0x00000000 in ?? ()" in frames[-1]:
        frames.pop()
    if any("?? (" in f for f in frames):
        fail("%s: bt has a frame of an unknown address:\n%s" % (name, bt))


def check_suspended(task, thread):
    name = task["name"]
    gdb.execute("thread %d" % thread.num, to_string=True)
    check_backtrace(task, gdb.execute("bt", to_string=True))
    regs = info_registers()
    for n in range(4, 12):
        key = "r%d" % n
        if regs.get(key) != task["regs"][key]:
            fail("%s: %s is %s, not 0x%x" % (name, key, hex(regs[key]) if key in regs else "missing",
                                            task["regs"][key]))
    row = debug_row(task["index"])
    if regs.get("sp") != row["sp"]:
        fail("%s: sp is %s, not 0x%x" % (name, hex(regs.get("sp", 0)), row["sp"]))
    if (regs.get("pc", 0) & ~1) != (row["pc"] & ~1):
        fail("%s: pc is %s, not 0x%x" % (name, hex(regs.get("pc", 0)), row["pc"]))
    if truth.get("mve"):
        check_vpr(task)
    fpu = task.get("fpu")
    if fpu:
        for key in truth.get("fpu_regs_kept", []):
            if not key.startswith("s"):
                continue
            try:
                got = single_bits(key)
            except gdb.error as e:
                fail("%s: cannot read %s (%s)" % (name, key, e))
                break
            if got != fpu[key]:
                fail("%s: %s is 0x%x, not 0x%x" % (name, key, got, fpu[key]))
            counts["fpu"] += 1


def check_step_refused(thread, running):
    """A step of a suspended task is refused where it stands: gdb is told
    which task runs, and neither thread moves."""
    running.switch()
    running_pc = int(gdb.parse_and_eval("$pc"))
    thread.switch()
    pc = int(gdb.parse_and_eval("$pc"))
    for command in ("next", "stepi"):
        out = gdb.execute(command, to_string=True)
        if "cannot step \"%s\"" % thread.name not in out or \
                "the CPU runs, \"%s\"" % running.name not in out:
            fail("%s in suspended %s was not refused with the running task named:\n%s"
                 % (command, thread.name, out))
        if gdb.selected_thread() != thread or int(gdb.parse_and_eval("$pc")) != pc:
            fail("%s in suspended %s did not stay where it was:\n%s"
                 % (command, thread.name, out))
        counts["refused"] += 1
    # The same through MI, as an IDE steps: the reason as target output, and
    # a stop with no signal.
    out = gdb.execute('interpreter-exec mi "-exec-next"', to_string=True)
    if '@"velto gdbserver: cannot step' not in out or 'signal-name="0"' not in out:
        fail("MI's -exec-next in suspended %s was not refused:\n%s" % (thread.name, out))
    if gdb.selected_thread() != thread or int(gdb.parse_and_eval("$pc")) != pc:
        fail("MI's -exec-next in suspended %s did not stay where it was" % thread.name)
    counts["refused"] += 1
    running.switch()
    if int(gdb.parse_and_eval("$pc")) != running_pc:
        fail("a refused step moved the running task %s" % running.name)
    thread.switch()


def main():
    # Let the kernel start and every blocking task block.
    run_for(1.0)
    by_id = check_thread_list("first stop")
    current = gdb.selected_thread()
    running = current.ptid[1] if current else None
    for task in truth["tasks"]:
        pc = int(gdb.parse_and_eval("$pc")) & ~1
        # The running task, when the CPU stopped in its own code (not in an
        # exception handler or a kernel call).
        if task["tcb"] == running and task["code"]["start"] <= pc < task["code"]["end"]:
            check_backtrace(task, gdb.execute("bt", to_string=True))
    checked = 0
    for task in truth["tasks"]:
        t = by_id.get(task["tcb"])
        if t is None or task["tcb"] == running:
            continue
        check_suspended(task, t)
        checked += 1
        counts["suspended"] += 1
    if checked < len(truth["tasks"]) - 1:
        fail("only %d suspended tasks were checked" % checked)
    suspended = [by_id[t["tcb"]] for t in truth["tasks"]
                 if t["tcb"] in by_id and t["tcb"] != running]
    if current is not None and suspended:
        check_step_refused(suspended[0], current)
    # Run again, a suspended task's thread selected (as left above): the
    # list is read afresh at the next stop.
    run_for(0.5)
    check_thread_list("second stop")
    print("E2E-CHECKED %d suspended tasks, %d FPU registers, %d VPR, %d refused steps" %
          (counts["suspended"], counts["fpu"], counts["vpr"], counts["refused"]))


run_main(main)
