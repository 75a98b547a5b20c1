#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The trace events of the known-schedule workload (app/schedule.c), derived
from the kernel's rules rather than recorded: the truth the trace tests
compare a recording with.

    expected(family, irq) -> [event, ...]

family: "cortex-m" (blocking calls through SVC), "armv6-m" (blocking calls
pend PendSV themselves), "arm" (the IRQ's line is irq; no PendSV). Each
event is a dict with "event" (switch, isr_enter, isr_exit, ready, create,
delete, rename, mark, mark_text), "tick" (the kernel's tick count when it
happened) and its subject: "task" (a task's name as created, None for the
idle switch), "number", "name", "id" and "value", or "text".

Also runnable: trace_schedule.py FAMILY IRQ prints the list as JSON."""
import json
import sys

# Must match app/schedule.h and app/schedule.c.
SCHED_ROUNDS = 4
EXC_SVC, EXC_PENDSV, EXC_SYSTICK = 11, 14, 15


def _temp():
    yield ("rename", "SchedGone")
    yield ("terminate",)


def _fast():
    rnd = 0
    while True:
        yield ("mark", 1, rnd)
        if rnd == SCHED_ROUNDS:
            yield ("mark_text", "schedule done")
            yield ("stop",)
        yield ("delay", 2)
        rnd += 1


def _slow():
    while True:
        yield ("delay", 3)
        yield ("signal", "SchedWaiter")


def _waiter():
    while True:
        yield ("wait",)


def _busy():
    while True:
        yield ("busy", 2)
        yield ("delay", 3)


TASKS = [("SchedTemp", 40, _temp), ("SchedFast", 30, _fast), ("SchedSlow", 20, _slow),
         ("SchedWaiter", 10, _waiter), ("SchedBusy", 5, _busy)]


class _Stop(Exception):
    pass


def expected(family, irq=None):
    cm = family in ("cortex-m", "armv6-m")
    svc = family == "cortex-m"
    tick_irq = EXC_SYSTICK if cm else irq
    ev = []
    now = [0]

    def emit(kind, **subject):
        e = {"event": kind, "tick": now[0]}
        e.update(subject)
        ev.append(e)

    tasks = {}
    chain = []  # by priority, in creation order among equals
    for name, prio, body in TASKS:
        tasks[name] = {"name": name, "prio": prio, "gen": body(), "state": "ready", "wake": None,
                       "events": 0, "busy_until": None, "pending": None}
        chain.append(name)
        emit("create", task=name, name=name)
        emit("ready", task=name)
    chain.sort(key=lambda n: -tasks[n]["prio"])

    def pick():
        for n in chain:
            if tasks[n]["state"] == "ready":
                return n
        return None

    cur = [None]

    def run(name):
        """Runs the current task until it blocks (returns True) or stays on
        the CPU busy (returns False)."""
        t = tasks[name]
        while True:
            if t["pending"] is not None:
                act, t["pending"] = t["pending"], None
            else:
                act = next(t["gen"])
            kind = act[0]
            if kind == "mark":
                emit("mark", id=act[1], value=act[2])
            elif kind == "mark_text":
                emit("mark_text", text=act[1])
            elif kind == "stop":
                raise _Stop()
            elif kind == "rename":
                emit("rename", task=name, name=act[1])
            elif kind == "terminate":
                t["state"] = "dead"
                chain.remove(name)
                emit("delete", task=name)
                return True
            elif kind == "delay":
                t["state"], t["wake"] = "blocked", now[0] + act[1]
                return True
            elif kind == "wait":
                if t["events"]:
                    t["events"] = 0
                else:
                    t["state"] = "waiting"
                    return True
            elif kind == "signal":
                w = tasks[act[1]]
                assert w["prio"] < t["prio"], "the workload signals lower priorities only"
                if w["state"] == "waiting":
                    w["state"] = "ready"
                    emit("ready", task=act[1])
                else:
                    w["events"] = 1
            elif kind == "busy":
                if t["busy_until"] is None:
                    t["busy_until"] = now[0] + act[1]
                if now[0] < t["busy_until"]:
                    t["pending"] = act
                    return False
                t["busy_until"] = None

    def switch_in(name, pendsv_open):
        emit("switch", task=name)
        cur[0] = name
        if cm and pendsv_open:
            emit("isr_exit", number=EXC_PENDSV)

    def give_up_cpu(start=False):
        """A blocking call (or the start): PendSV picks the next task."""
        if cm:
            if svc or start:
                emit("isr_enter", number=EXC_SVC)
                emit("isr_exit", number=EXC_SVC)
            emit("isr_enter", number=EXC_PENDSV)
        nxt = pick()
        if nxt is None:
            emit("switch", task=None)
            cur[0] = None
            return
        switch_in(nxt, True)

    def tick():
        now[0] += 1
        emit("isr_enter", number=tick_irq)
        for n in chain:
            t = tasks[n]
            if t["state"] == "blocked" and t["wake"] == now[0]:
                t["state"] = "ready"
                emit("ready", task=n)
        emit("isr_exit", number=tick_irq)
        if cur[0] is None:
            nxt = pick()
            if nxt is not None:
                switch_in(nxt, True)
            return
        nxt = pick()
        if nxt != cur[0]:
            if cm:
                emit("isr_enter", number=EXC_PENDSV)
            emit("ready", task=cur[0])
            switch_in(nxt, True)

    try:
        give_up_cpu(start=True)
        for _ in range(1000):
            while cur[0] is not None and run(cur[0]):
                give_up_cpu()
            tick()
    except _Stop:
        return ev
    raise RuntimeError("the workload did not stop")


def family_of(truth):
    """The model's family for a variant's ground truth (tools/truth.py)."""
    if truth["port"] == "arm":
        return "arm"
    return "armv6-m" if truth["cpu"] == "cortex-m0" else "cortex-m"


def irq_of(truth):
    """The tick's interrupt number as the trace names it."""
    if truth["port"] != "arm":
        return EXC_SYSTICK
    return 34 if truth["cpu"] == "cortex-a9" else 4


if __name__ == "__main__":
    json.dump(expected(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else None),
              sys.stdout, indent=1)
    print()
