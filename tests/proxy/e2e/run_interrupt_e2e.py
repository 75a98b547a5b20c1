#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end test of gdb's interrupt through velto gdbserver: an IDE's gdb
(MI, asynchronous) continues the demo firmware and interrupts it, straight
to QEMU ("direct") and through the proxy: as it runs; with the kernel
idling for good in its switch interrupt (no task ready); and hung, the CPU
running a task record the kernel's task list does not hold (a task being
created, or one that ended: the demo's Scratch) while the kernel never
switches again, as in a kernel that spins with interrupts masked. Wherever
gdb's stop comes direct, it comes through the proxy, its thread is one gdb
lists, and gdb can show it. QEMU, the proxy and gdb are always stopped;
every wait is bounded."""
import json
import os
import queue
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "firmware", "tools"))
from gdb_mi import MiGdb  # noqa: E402
from qemu_run import stop  # noqa: E402
sys.path.insert(0, HERE)
from gdbserver_run import boot, drain, runner_args, start_gdbserver  # noqa: E402

STOP_SECONDS = 10  # direct, QEMU's stop comes in milliseconds
RUN_SECONDS = 0.3  # every demo task has started and blocked well before
# The hung kernel, made by gdb while the CPU runs a worker's code: the
# running-task pointer names the record of the demo's Scratch, which ended
# long ago, and both workers are suspended, so that no listed task is ever
# ready and no tick switches again (the blocked tasks' time-outs are many
# minutes away).
IDLE = ("set var TCB_WorkerA.Stat = 1", "set var TCB_WorkerB.Stat = 1")
WAKE = ("set var TCB_WorkerA.Stat = 0", "set var TCB_WorkerB.Stat = 0")
HANG = ("set var OS_Global.pCurrentTask = &TCB_Scratch",
        "set var TCB_WorkerA.Stat = 1",
        "set var TCB_WorkerB.Stat = 1")


def stop_within(gdb):
    """The *stopped record that comes within gdb's wait, or None."""
    try:
        return gdb.expect(r"^\d*\*stopped", "stop")[0].string
    except RuntimeError:
        return None


def interrupted(gdb):
    """Continues, interrupts a moment later; the *stopped record, or None
    when none came in time."""
    gdb.command("-exec-continue", "running")
    time.sleep(0.2)
    gdb.command("-exec-interrupt")
    return stop_within(gdb)


def to_a_worker(gdb):
    """Runs on until a worker counts (a watchpoint on both counters): the
    CPU is then in a task's code, no handler under way. Stepping out of a
    handler would not do: QEMU's tick runs in virtual time while each step
    waits, and a slow enough stepper never leaves the tick."""
    points = []
    for counter in ("DemoSpinCount[0]", "DemoSpinCount[1]"):
        line, _ = gdb.command("-break-watch " + counter)
        points += re.findall(r'number="(\d+)"', line)
    gdb.command("-exec-continue", "running")
    stopped = stop_within(gdb)
    gdb.command("-break-delete " + " ".join(points))
    return stopped is not None and "watchpoint-trigger" in stopped


def session(args, elf, truth, mode, problems):
    """One gdb session, direct or through the proxy: what each interrupt
    gave, as {"running": stopped?, "idle in a handler": stopped?, "hung":
    stopped?}."""
    qemu = proxy = gdb = None
    log = queue.Queue()
    outcome = {}
    try:
        started = boot(args, truth, elf, dict(os.environ))
        if started is None:
            problems.append("%s: QEMU did not start" % mode)
            return outcome
        qemu, port = started
        if mode == "proxy":
            proxy, port = start_gdbserver(args.velto, ["--elf", elf, "--upstream",
                                                       "127.0.0.1:%d" % port], log)
            if port is None:
                problems.append("proxy did not start: " + drain(log)[-400:])
                return outcome
        gdb = MiGdb(args.gdb, elf, STOP_SECONDS)
        for setting in ("mi-async on", "pagination off", "confirm off"):
            gdb.command("-gdb-set " + setting)
        gdb.command("-target-select remote 127.0.0.1:%d" % port, "connected")
        gdb.command("-exec-continue", "running")
        time.sleep(RUN_SECONDS)
        gdb.command("-exec-interrupt")
        outcome["running"] = stop_within(gdb) is not None
        if not outcome["running"]:
            return outcome
        # The kernel idling for good in its switch interrupt: stopped in
        # OS__NextTask, with both workers suspended no task is ready.
        gdb.command("-break-insert -t OS__NextTask")
        gdb.command("-exec-continue", "running")
        if stop_within(gdb) is None:
            problems.append("%s: the kernel did not switch tasks" % mode)
            return outcome
        for command in IDLE:
            gdb.command('-interpreter-exec console "%s"' % command)
        outcome["idle in a handler"] = interrupted(gdb) is not None
        if not outcome["idle in a handler"]:
            return outcome
        for command in WAKE:
            gdb.command('-interpreter-exec console "%s"' % command)
        if not to_a_worker(gdb):
            problems.append("%s: no worker's count stopped the target" % mode)
            return outcome
        for command in HANG:
            gdb.command('-interpreter-exec console "%s"' % command)
        stopped = interrupted(gdb)
        outcome["hung"] = stopped is not None
        if stopped is None:
            return outcome
        info, _ = gdb.command("-thread-info")
        current = re.search(r'current-thread-id="(\d+)"', info)
        if current is None or current.group(1) not in re.findall(r'\{id="(\d+)"', info):
            problems.append("%s: the stopped thread is not among gdb's threads: %s" %
                            (mode, info[:300]))
        held, _ = gdb.command('-data-evaluate-expression "OS_Global.pCurrentTask == &TCB_Scratch"')
        if not held.endswith('value="1"'):
            problems.append("%s: the kernel did not stay hung: %s" % (mode, held))
        if 'frame={addr="0x' not in stopped:
            problems.append("%s: the stop shows no frame: %s" % (mode, stopped[:300]))
        return outcome
    except RuntimeError as e:  # an MI command that failed or did not answer
        problems.append("%s: %s" % (mode, e))
        return outcome
    finally:
        if gdb is not None:
            if os.environ.get("VELTO_E2E_VERBOSE"):
                print("\n".join(gdb.lines[-20:]))
            gdb.close()
        stop(proxy)
        stop(qemu)
        if mode == "proxy" and os.environ.get("VELTO_E2E_VERBOSE"):
            print(drain(log))


def main():
    args = runner_args()
    elf = os.path.join(args.firmware_dir, args.variant + ".elf")
    with open(os.path.join(args.firmware_dir, args.variant + ".json")) as f:
        truth = json.load(f)
    problems = []
    direct = session(args, elf, truth, "direct", problems)
    proxy = session(args, elf, truth, "proxy", problems)
    print("direct: %s; through velto gdbserver: %s" % (direct, proxy))
    if direct != {"running": True, "idle in a handler": True, "hung": True}:
        problems.append("direct, gdb's interrupt did not always stop the target: %s" % direct)
    for case, stopped in direct.items():
        if stopped and not proxy.get(case):
            problems.append("the interrupt of the %s kernel stopped it direct, but through "
                            "velto gdbserver no stop reached gdb within %d s" %
                            (case, STOP_SECONDS))
    for problem in problems:
        print("FAIL: " + problem)
    print("FAIL" if problems else "PASS")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
