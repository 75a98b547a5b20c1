# SPDX-License-Identifier: Apache-2.0
# Runs inside gdb-multiarch (batch mode) for the crash-dump test
# (run_dump_e2e.py). VELTO_DUMP_MODE says what to do:
#   live:    let the target run, stop it, record what gdb shows of every
#            thread (through the proxy) and take the dump: RAM with `dump
#            binary memory`, the CPU's registers as `info registers` prints
#            them, and a core file with `gcore`; the images of memory
#            outside the program that gdb reads to unwind (extra_images)
#            are taken too and listed in the record;
#   compare: on a served dump, check that gdb shows the same as it did live,
#            and that run control and writes are refused with a reason;
#   sane:    on a dump that does not fit the program (or has no registers):
#            every command answers, and none hangs or kills the server.
# Prints "E2E-FAIL: ..." per problem and "E2E-DONE N failures" at the end.
import json
import os
import re
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gdb_support import fail, run_for, run_main  # noqa: E402

port = os.environ.get("VELTO_DUMP_PORT", "")
fpu = bool(os.environ.get("VELTO_DUMP_FPU"))


def extra_images():
    """(name, start, end) of memory outside the program's sections that gdb
    reads to unwind, which a dump must hold as well: FPCCR and FPCAR on a
    Cortex-M whose program uses the FPU (an exception frame with FPU state),
    the exception vectors the ARM port copies to address 0 (a stop in one)."""
    if port.startswith("cortex-m") and fpu:
        return [("fp-context", 0xE000EF34, 0xE000EF3C)]
    if port == "arm":
        return [("vectors", 0x0, 0x40)]
    return []

mode = os.environ["VELTO_DUMP_MODE"]
record_path = os.environ["VELTO_DUMP_RECORD"]


def registers():
    out = {}
    for line in gdb.execute("info registers", to_string=True).splitlines():
        m = re.match(r"^(\w+)\s+(\S+)", line)
        if m:
            out[m.group(1)] = m.group(2)
    return out


def backtrace():
    try:
        return gdb.execute("bt", to_string=True).strip()
    except gdb.error as e:
        return "error: %s" % e


def starts_at(block, pc):
    """Whether one of the block's address ranges begins at pc: the byte
    before is outside it (gdb's test for a stop at an inlined call)."""
    def key(b):
        return (b.start, b.end, b.function.name if b.function else None)
    try:
        before = gdb.block_for_pc(pc - 1)
    except RuntimeError:
        before = None
    while before is not None:
        if key(before) == key(block):
            return False
        before = before.superblock
    return True


def inline_at_pc():
    """How many of the newest frames are inlined functions that begin at the
    pc: on a stop there (the interrupt's), gdb shows the caller's frame as
    the newest, as if the call had not been entered yet; on a dump it was
    never stopped at, it shows them."""
    frame, count = gdb.newest_frame(), 0
    pc = frame.pc()
    while frame is not None and frame.type() == gdb.INLINE_FRAME and frame.pc() == pc:
        try:
            block = frame.block()
        except RuntimeError:
            break
        while block is not None and block.function is None:
            block = block.superblock
        if block is None or not starts_at(block, pc):
            break
        count += 1
        frame = frame.older()
    return count


def monitor(command):
    try:
        return gdb.execute("monitor " + command, to_string=True)
    except gdb.error as e:
        return "error: %s" % e


def record():
    """What gdb shows: every thread's name, registers and backtrace, and the
    task window; the selected thread is left as it was."""
    selected = gdb.selected_thread()
    threads = {}
    for t in sorted(gdb.selected_inferior().threads(), key=lambda t: t.ptid[1]):
        gdb.execute("thread %d" % t.num, to_string=True)
        try:
            regs = registers()
        except gdb.error as e:
            regs = {"error": str(e)}
        try:
            inlined = inline_at_pc()
        except gdb.error:
            inlined = 0
        threads["%x" % t.ptid[1]] = {"name": t.name, "registers": regs, "bt": backtrace(),
                                     "inline_at_pc": inlined}
    if selected is not None:
        gdb.execute("thread %d" % selected.num, to_string=True)
    return {"threads": threads,
            "running": "%x" % selected.ptid[1] if selected is not None else None,
            "tasks": monitor("velto tasks"),
            "regs": monitor("velto regs")}


def readable(address):
    try:
        gdb.selected_inferior().read_memory(address, 1)
        return True
    except gdb.MemoryError:
        return False


def ram_range():
    """From the first to the last byte of the program's RAM sections, and
    the RAM just above them where the target has it: without registers for
    the two stack pointers (QEMU gives none) gdb unwinds an exception on the
    main stack and reads a little past its top, as it would on a dump of all
    of RAM."""
    low, high = None, None
    for line in gdb.execute("info files", to_string=True).splitlines():
        m = re.match(r"\s*0x([0-9a-f]+) - 0x([0-9a-f]+) is (\S+)", line)
        if m and m.group(3) in (".data", ".bss", ".stack", ".stacks"):
            start, end = int(m.group(1), 16), int(m.group(2), 16)
            low = start if low is None else min(low, start)
            high = end if high is None else max(high, end)
    if high is not None and readable(high + 0xff):
        high += 0x100
    return low, high


def refused(command, words, capture=True):
    """Runs a command that a dump must refuse; the refusal must say words
    (uncaptured, console output goes to gdb's own output)."""
    try:
        out = gdb.execute(command, to_string=capture) or ""
    except gdb.error as e:
        out = str(e)
    if words not in out:
        fail("'%s' on the dump: %r does not say %r" % (command, out, words))


def meaningful(bt):
    """A backtrace up to a frame at address 0: what gdb makes of the frames
    beyond depends on the memory at address 0, which a dump need not hold."""
    lines = bt.splitlines()
    for i, line in enumerate(lines):
        if re.match(r"^#\d+\s+0x0+ in \?\? \(\)$", line):
            return "\n".join(lines[:i + 1])
    return bt


def without_newest(bt, count):
    """The backtrace without its count newest frames, renumbered."""
    lines = bt.splitlines()[count:]
    return "\n".join(re.sub(r"^#(\d+)\s+", lambda m: "#%-3d" % (int(m.group(1)) - count), line)
                     for line in lines)


def compare(live, now):
    if sorted(live["threads"]) != sorted(now["threads"]):
        fail("threads differ: live %s, dump %s" % (sorted(live["threads"]),
                                                     sorted(now["threads"])))
    for tid, seen in live["threads"].items():
        got = now["threads"].get(tid)
        if got is None:
            continue
        # The dump describes the core registers, and the FPU's where the
        # program uses one (a hard-float build); QEMU adds registers of its
        # own that a dump does not have, and the FPU of a core whose
        # program does not use it.
        core = [n for n in seen["registers"] if re.match(r"^(r\d+|sp|lr|pc|xpsr|cpsr)$", n)]
        if fpu:
            core += [n for n in seen["registers"] if n == "fpscr"]
        missing = [n for n in core if n not in got["registers"]]
        if missing:
            fail("thread %s (%s): the dump shows no %s" % (tid, seen["name"], ", ".join(missing)))
        seen["registers"] = {n: v for n, v in seen["registers"].items() if n in got["registers"]}
        got = dict(got, bt=meaningful(got["bt"]))
        seen["bt"] = meaningful(seen["bt"])
        # Where the CPU stopped at the first instruction of an inlined call,
        # the live backtrace starts at the call (gdb's view of that stop):
        # the dump's, without those inlined frames, must be the same.
        for count in range(1, got.get("inline_at_pc", 0) + 1):
            if seen["bt"] != got["bt"] and without_newest(got["bt"], count) == seen["bt"]:
                got["bt"] = seen["bt"]
        for key in ("name", "registers", "bt"):
            if seen[key] != got[key]:
                fail("thread %s (%s): %s differ:\nlive: %s\ndump: %s"
                     % (tid, seen["name"], key, seen[key], got[key]))
    if live["running"] != now["running"]:
        fail("the stop thread is %s, live it was %s" % (now["running"], live["running"]))
    for key in ("tasks", "regs"):
        if live[key] != now[key]:
            fail("monitor velto %s differs:\nlive:\n%s\ndump:\n%s" % (key, live[key], now[key]))
    if "Stack Use" not in now["tasks"]:
        fail("monitor velto tasks shows no task window:\n" + now["tasks"])


def main():
    if mode == "live":
        run_for(1.0)
        if port.startswith("cortex-m") and fpu:
            # SysTick preempting a task with live FPU state: EXC_RETURN says
            # thread mode on the process stack (bits 3 and 2) with an extended
            # frame (bit 4 clear). The timer ends the wait if the program
            # never gets there.
            gdb.execute("break *SysTick_Handler if ($lr & 0x1c) == 0x0c", to_string=True)
            run_for(1.0)
            gdb.execute("delete", to_string=True)
        elif port == "arm":
            # In the IRQ vector, before the handler has saved anything.
            gdb.execute("break *0x18", to_string=True)
            run_for(1.0)
            gdb.execute("delete", to_string=True)
        seen = record()
        low, high = ram_range()
        out = os.environ["VELTO_DUMP_DIR"]
        gdb.execute("dump binary memory %s/ram.bin 0x%x 0x%x" % (out, low, high))
        seen["images"] = []
        for name, start, end in extra_images():
            path = os.path.join(out, name + ".bin")
            gdb.execute("dump binary memory %s 0x%x 0x%x" % (path, start, end))
            seen["images"].append([start, path])
        with open(os.path.join(out, "regs.txt"), "w") as f:
            f.write(gdb.execute("info registers", to_string=True))
        gdb.execute("gcore %s/target.core" % out, to_string=True)
        seen["ram"] = low
        json.dump(seen, open(record_path, "w"), indent=1)
        print("E2E-CHECKED %d threads recorded, RAM 0x%x-0x%x" % (len(seen["threads"]), low, high))
    elif mode == "compare":
        live = json.load(open(record_path))
        now = record()
        compare(live, now)
        if os.environ.get("VELTO_DUMP_REFUSALS"):
            refused("continue", "crash dump cannot run")
            refused("stepi", "crash dump cannot run")
            # The stub's console line goes to gdb's output (the runner
            # looks for it there), never gdb's "Protocol error with Rcmd".
            try:
                gdb.execute("monitor reset")
            except gdb.error as e:
                fail("'monitor reset' on the dump failed in gdb: %s" % e)
            refused("set var *(int *)0x%x = 1" % live["ram"], "Cannot access memory")
            again = record()
            if again["threads"] != now["threads"]:
                fail("the threads changed after the refused requests")
        print("E2E-CHECKED %d threads compared" % len(now["threads"]))
    else:  # sane
        live = json.load(open(record_path))
        now = record()
        gdb.execute("info threads", to_string=True)
        gdb.execute("thread apply all bt", to_string=True)
        expect = os.environ.get("VELTO_DUMP_EXPECT", "")
        if expect == "no-cpu-registers":
            # The tasks are the same; the running one has no frame, the
            # others have the frames they had live.
            if sorted(now["threads"]) != sorted(live["threads"]):
                fail("threads differ: live %s, dump %s" % (sorted(live["threads"]),
                                                             sorted(now["threads"])))
            for tid, seen in live["threads"].items():
                got = now["threads"].get(tid, {})
                if tid == live["running"]:
                    if "<unavailable>" not in got.get("bt", ""):
                        fail("the running task has a frame without registers: %s" % got)
                elif meaningful(got.get("bt", "")) != meaningful(seen["bt"]):
                    fail("thread %s: bt differs:\nlive: %s\ndump: %s" % (tid, seen["bt"],
                                                                          got.get("bt")))
        print("E2E-CHECKED %d threads on a dump that does not fit" % len(now["threads"]))


run_main(main)
