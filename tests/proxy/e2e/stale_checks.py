# SPDX-License-Identifier: Apache-2.0
# Runs inside gdb-multiarch (batch mode), connected to velto gdbserver in
# front of QEMU running a test-kernel variant: the task list changes between
# two stops, and gdb must see the new list at the next stop, and again at
# the stop after (when the proxy reads what it read before at once). The
# changes are written into the kernel's memory at a stop: a task created
# (a copy of a suspended one in memory of its own, linked into the list),
# one deleted (unlinked), one renamed (its name pointer moved to a new
# text), a state changed, and the running task changed (the worker that ran
# is suspended, so that the kernel switches to the other at its next tick). Prints "E2E-FAIL: ..." per problem and
# "E2E-DONE" at the end. Leaves the kernel changed: run it last.
import os
import sys

import gdb

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gdb_support import fail, run_for, run_main  # noqa: E402


def value(expression):
    return int(gdb.parse_and_eval(expression))


def address(symbol):
    return value("(unsigned)&%s" % symbol)


def first_of(*expressions):
    for e in expressions:
        try:
            gdb.parse_and_eval(e)
            return e
        except gdb.error:
            continue
    raise RuntimeError("none of %s" % ", ".join(expressions))


def threads():
    """Thread id -> (name, extra info), after gdb updated its list as
    `info threads` does."""
    gdb.execute("info threads", to_string=True)
    return {t.ptid[1]: (t.name, t.details or "") for t in gdb.selected_inferior().threads()}


def check_stop(label, want, current):
    seen = threads()
    if set(seen) != set(want):
        fail("%s: threads %s, not %s" % (label, sorted(map(hex, seen)), sorted(map(hex, want))))
    for tid, (name, text) in want.items():
        if tid in seen and seen[tid][0] != name:
            fail("%s: thread 0x%x is named %r, not %r" % (label, tid, seen[tid][0], name))
        if tid in seen and text and text not in seen[tid][1]:
            fail("%s: thread 0x%x does not show %r: %s" % (label, tid, text, seen[tid][1]))
    running = gdb.selected_thread().ptid[1]
    if running != current:
        fail("%s: the stop names thread 0x%x, the kernel runs 0x%x" % (label, running, current))


def main():
    run_for(0.5)
    task_type = str(gdb.parse_and_eval("TCB_Suspended").type)
    head = first_of("OS_Global.pTask", "OS_pTask")
    tasks = {address("TCB_" + n): n for n in ("WorkerA", "WorkerB", "Delay", "EventWait",
                                             "SemaWait", "MboxGet", "MboxPut", "Suspended")}
    before = {tid: (t[0], "") for tid, t in threads().items()}
    if set(before) != set(tasks):
        fail("first stop: threads %s, not the demo's tasks" % sorted(map(hex, before)))
        return
    running = value("(unsigned)" + first_of("OS_Global.pCurrentTask", "OS_pCurrentTask"))
    worker = address("TCB_WorkerB") if running == address("TCB_WorkerA") else address(
        "TCB_WorkerA")

    # Memory of their own for the new task and the new names: the bottom of
    # the suspended task's stack, which it never reaches.
    spare = (address("Stack_Suspended") + 7) & ~7
    created, created_name, new_name = spare, spare + 0x60, spare + 0x70
    mem = gdb.selected_inferior()
    mem.write_memory(created_name, b"Created\0")
    mem.write_memory(new_name, b"Renamed\0")
    gdb.execute("set var *(%s*)0x%x = TCB_Suspended" % (task_type, created))
    gdb.execute("set var ((%s*)0x%x)->Name = (char*)0x%x" % (task_type, created, created_name))
    gdb.execute("set var ((%s*)0x%x)->pNext = TCB_Delay.pNext" % (task_type, created))
    gdb.execute("set var TCB_Delay.pNext = (%s*)0x%x" % (task_type, created))
    # MboxPut leaves the list: its predecessor links past it.
    p = value(head)
    if p == address("TCB_MboxPut"):
        gdb.execute("set var %s = TCB_MboxPut.pNext" % head)
    while p:
        if value("(unsigned)((%s*)0x%x)->pNext" % (task_type, p)) == address("TCB_MboxPut"):
            gdb.execute("set var ((%s*)0x%x)->pNext = TCB_MboxPut.pNext" % (task_type, p))
            break
        p = value("(unsigned)((%s*)0x%x)->pNext" % (task_type, p))
    gdb.execute("set var TCB_EventWait.Name = (char*)0x%x" % new_name)
    gdb.execute("set var TCB_SemaWait.Stat = 0x20")
    gdb.execute("set var ((%s*)0x%x)->Stat = 0x01" % (task_type, running))

    want = dict(before)
    del want[address("TCB_MboxPut")]
    want[created] = ("Created", "")
    want[address("TCB_EventWait")] = ("Renamed", "")
    want[address("TCB_SemaWait")] = ("SemaWait", "semaphore not zero")
    want[running] = (before[running][0], "Suspended")
    run_for(0.3)
    current = value("(unsigned)" + first_of("OS_Global.pCurrentTask", "OS_pCurrentTask"))
    if current != worker:
        fail("the kernel did not switch to the other worker (it runs 0x%x, not 0x%x)" %
             (current, worker))
    check_stop("the stop after the changes", want, current)
    run_for(0.2)
    check_stop("the stop after that", want,
               value("(unsigned)" + first_of("OS_Global.pCurrentTask", "OS_pCurrentTask")))
    print("E2E-STALE %d threads checked at two stops" % len(want))


run_main(main)
