#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the ground truth of one firmware variant as JSON (see README.md).

The values come from app/tasks.def and app/demo.h (the same formulas the task
bodies use) and from the ELF's symbol table (addresses)."""
import argparse
import json
import os
import re
import subprocess
import sys

import trace_schedule

# By kernel port: names in the JSON, the plug-in's port id, the port probe
# symbol and the task-switch functions (without and with the FPU).
PORTS = {
    "cm3": dict(port="cortex-m3", plugin_port="PORT_CORTEX_M3",
                probe="OS_SwitchAfterISR_CortexM3", switch_fns=["OS_ChangeTask_STD"]),
    "cm4f": dict(port="cortex-m4f", plugin_port="PORT_CORTEX_M4F",
                 probe="OS_SwitchAfterISR_CortexM4F", switch_fns=["OS_ChangeTask_VFP"]),
    "cm": dict(port="cortex-m", plugin_port="PORT_CORTEX_M",
               probe="OS_SwitchAfterISR_CortexM", switch_fns=["OS_ChangeTask_STD"],
               switch_fns_fpu=["OS_ChangeTask_VFP"]),
    "arm": dict(port="arm", plugin_port="PORT_ARM",
                probe="OS_SwitchAfterISR_ARM", switch_fns=["OS_ChangeTask"]),
}

ARMV8M_CPUS = ("cortex-m33", "cortex-m55")

WAIT_TEXT = {0x08: "Waiting (event)", 0x10: "Waiting (semaphore zero)",
             0x20: "Waiting (semaphore not zero)", 0x30: "Waiting (queue)",
             0x38: "Waiting (mailbox is full)", 0x40: "Waiting (mailbox is empty)",
             0x48: "Waiting (event object)", 0xA0: "Waiting (memory pool)"}

DEBUG_FIELDS = ["pTask", "sp", "pc", "frame", "kind", "count"]


def status_text(s):
    reason = s & 0xF8
    if reason == 0:
        text = "Ready" if (s & 0x07) == 0 else "Suspended"
    elif reason in WAIT_TEXT:
        text = WAIT_TEXT[reason]
    else:
        text = "Suspended" if s & 0x03 else "Unknown"
    if s & 0x04:
        text += ", with Timeout"
    return text


def demo_reg(i, n):
    return 0x10000000 * (i + 1) + 0x01000000 * n + 0xC0DE


def demo_sreg(i, k):
    return 0x3F000000 + 0x10000 * (i + 1) + 0x100 * k + 0x11


def demo_fpscr(i):
    return 0x10000000 * ((i + 1) & 0xF) + 0x00400000 * (i & 3) + 0x02000000


def demo_vpr(i):
    return 0x00005A00 + 0x11 * (i + 1)


# The kernel service each kind of task of tasks.def blocks in (app/tasks.c).
BLOCKING_SERVICES = {"DELAY": "OS_Delay", "EVENT": "OS_WaitEvent", "SEMA": "OS_SemaTake",
                     "MBOX_GET": "OS_MailGet", "MBOX_PUT": "OS_MailPutTimed",
                     "SUSPEND": "OS_Suspend"}


def read_symbols(nm, elf):
    out = subprocess.run([nm, "-S", elf], check=True, capture_output=True, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4:
            addr, size, _, name = parts
            syms[name] = (int(addr, 16), int(size, 16))
        elif len(parts) == 3:
            addr, _, name = parts
            syms[name] = (int(addr, 16), 0)
    return syms


def layouts(port, version):
    """Frame layout a correct reader picks for each kind of saved context."""
    if port == "cm3":
        lay = ("LAYOUT_CORTEX_M3", 18) if version >= 38802 else ("LAYOUT_CORTEX_M3_EARLY", 17)
        return {"basic": lay}
    if port in ("cm4f", "cm"):
        if version >= 42200:
            return {"basic": ("LAYOUT_CORTEX_M", 18), "fpu": ("LAYOUT_CORTEX_M_FPU", 52)}
        return {"basic": ("LAYOUT_CORTEX_M_FPU_EARLY", 18), "fpu": ("LAYOUT_CORTEX_M_FPU_EARLY", 36)}
    return {"full": ("LAYOUT_ARM", 18), "short": ("LAYOUT_ARM", 10)}


# The demo's trace selection word (app/schedule.h).
TRACE_SELECT_MAGIC = 0x7ACE0000
TRACE_STREAMING, TRACE_SCHEDULE = 0x1, 0x2


def trace_truth(truth, syms):
    """What the trace recorder of this build records, and the known-schedule
    workload's expected events (tools/trace_schedule.py)."""
    arm = truth["port"] == "arm"
    hz = 1000000 if arm else 25000000
    select = syms["DemoTraceSelect"][0]
    tick = trace_schedule.irq_of(truth)
    if arm:
        interrupts = {str(tick): "timer"}
    else:
        interrupts = {"11": "SVCall", "14": "PendSV", "15": "SysTick"}
    return {
        "control_symbol": "velto_trace_control",
        "control": syms["velto_trace_control"][0],
        "capacity": syms["OS__TraceRing"][1] // 8,
        "mode": "flight",
        # Cortex-M under QEMU (no DWT): tick count and SysTick at the CPU
        # clock the kernel assumes; ARM: tick count and the SP804 at 1 MHz.
        "timestamp": {"source": "timer" if arm else "systick", "hz": hz, "per_tick": hz // 1000},
        "tick_interrupt": tick,
        "interrupts": interrupts,
        "select": {"symbol": "DemoTraceSelect", "address": select,
                   "flight": TRACE_SELECT_MAGIC, "streaming": TRACE_SELECT_MAGIC | TRACE_STREAMING,
                   "schedule": TRACE_SELECT_MAGIC | TRACE_SCHEDULE,
                   "schedule_streaming": TRACE_SELECT_MAGIC | TRACE_SCHEDULE | TRACE_STREAMING},
        "schedule": {
            "qemu_args": ["-icount", "shift=0,sleep=off", "-device",
                          "loader,addr=0x%x,data=0x%x,data-len=4"
                          % (select, TRACE_SELECT_MAGIC | TRACE_SCHEDULE)],
            "stops_in": "VeltoTrace_Stop",
            "tasks": {name: syms["TCB_" + name][0] for name, _, _ in trace_schedule.TASKS},
            "events": trace_schedule.expected(trace_schedule.family_of(truth), tick),
        },
    }


def main():
    ap = argparse.ArgumentParser()
    for a in ("variant", "port", "cpu", "version", "options", "fpu", "mve", "qemu-machine", "elf",
              "nm", "tasks", "out"):
        ap.add_argument("--" + a, required=a not in ("options", "fpu", "mve"), default="")
    args = ap.parse_args()
    version = int(args.version)
    options = [o for o in re.split(r"[;,]", args.options) if o]
    info = dict(PORTS[args.port])
    fpu_port = args.fpu == "1"
    mve = fpu_port and args.mve == "1"
    if fpu_port and "switch_fns_fpu" in info:
        info["switch_fns"] = info["switch_fns_fpu"]
    machine_args = [a for a in args.qemu_machine.split(",") if a]
    syms = read_symbols(args.nm, args.elf)

    def addr(name):
        if name not in syms:
            sys.exit(f"truth.py: symbol {name} missing from {args.elf}")
        return syms[name][0]

    sreg_last = 31 if (fpu_port and version >= 42200) else 15
    lay = layouts(args.port, version)
    tasks = []
    rx = re.compile(r"^DEMO_TASK\((\d+),\s*(\w+),\s*(\d+),\s*(\w+),\s*(\d),\s*(0x[0-9A-Fa-f]+)\)")
    for line in open(args.tasks):
        m = rx.match(line.strip())
        if not m:
            continue
        i, name, prio, kind, fpu, stat = m.groups()
        i, prio, fpu, stat = int(i), int(prio), int(fpu) and fpu_port, int(stat, 16)
        code = syms["Demo_" + name]
        switch_out = "preempted" if kind == "SPIN" else "blocked"
        # The kernel service a blocked task waits in: its saved return
        # address lies there.
        service = BLOCKING_SERVICES.get(kind)
        waits = syms[service] if service else None
        if args.port == "arm":
            frame = lay["full" if switch_out == "preempted" else "short"]
        else:
            frame = lay["fpu" if fpu else "basic"]
        task = {
            "index": i,
            "name": name,
            "tcb_symbol": "TCB_" + name,
            "tcb": addr("TCB_" + name),
            "priority": prio,
            "stat": stat,
            "status": status_text(stat),
            "runnable": stat == 0,
            "events": 0x01 if kind == "EVENT" else 0,
            "timeout_armed": bool(stat & 0x04),
            "code": {"symbol": "Demo_" + name, "start": code[0] & ~1, "end": (code[0] & ~1) + code[1]},
            "stack": {"symbol": "Stack_" + name, "bottom": addr("Stack_" + name), "size": 1024},
            "switch_out": switch_out,
            "waits_in": {"symbol": service, "start": waits[0] & ~1,
                         "end": (waits[0] & ~1) + waits[1]} if waits else None,
            "frame_layout": {"name": frame[0], "count": frame[1]},
            "regs": {f"r{n}": demo_reg(i, n) for n in range(4, 13)},
            "fpu": None,
            "vpr": None,
        }
        if fpu:
            f = {f"s{k}": demo_sreg(i, k) for k in range(0, sreg_last + 1)}
            f["fpscr"] = demo_fpscr(i)
            task["fpu"] = f
            if mve:
                task["vpr"] = demo_vpr(i)
        tasks.append(task)

    separate = "SEPARATE_GLOBALS" in options
    names = ["OS_Version", "OS_DebugSwitch", info["probe"]] + info["switch_fns"]
    names += ["OS_pCurrentTask", "OS_pActiveTask", "OS_pTask", "OS_Time"] if separate else ["OS_Global"]
    if args.port != "arm" and version >= 42200:
        names += ["OS_Switch", "OS_Switch_End"]
    qemu_args = machine_args + ["-nographic", "-monitor", "none", "-serial", "none"]
    truth = {
        "variant": args.variant,
        "elf": os.path.basename(args.elf),
        "port": info["port"],
        "plugin_port": info["plugin_port"],
        "cpu": args.cpu,
        "fpu": fpu_port,
        "mve": mve,
        # ARMv8-M with the Security Extension: the state the kernel runs in.
        "security": ("non-secure" if "NONSECURE" in options else "secure")
        if args.cpu in ARMV8M_CPUS else None,
        "machine": machine_args[machine_args.index("-M") + 1],
        "qemu_args": qemu_args,
        "os_version": version,
        "globals": "separate" if separate else "OS_Global",
        "task_type": "OS_TASK" if "TYPE_OS_TASK" in options else "OS_TASK_STRUCT",
        "probe_symbol": info["probe"],
        "switch_functions": info["switch_fns"],
        "symbols": {n: addr(n) for n in names},
        "debug_table": {
            "symbol": "OS_DebugSwitch",
            "address": addr("OS_DebugSwitch"),
            "entry_size": 4 * len(DEBUG_FIELDS),
            "entries": syms["OS_DebugSwitch"][1] // (4 * len(DEBUG_FIELDS)),
            "fields": DEBUG_FIELDS,
            "kinds": {"1": "preempted", "2": "blocked"},
        },
        "fpu_regs_kept": (["s%d" % k for k in range(sreg_last + 1)] + ["fpscr"]) if fpu_port else [],
        "tasks": tasks,
    }
    truth["trace"] = trace_truth(truth, syms)
    with open(args.out, "w") as f:
        json.dump(truth, f, indent=2)
        f.write("\n")


if __name__ == "__main__":
    main()
