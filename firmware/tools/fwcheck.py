# SPDX-License-Identifier: Apache-2.0
"""gdb-multiarch script: lets a firmware variant run, halts it and checks its
tasks against the variant's ground truth (FWCHECK_TRUTH = path of the JSON).

Besides the task states, it rebuilds every suspended task's registers from
its saved frame, by the rules a kernel-aware debugger applies for the port
and version, and compares them with the known register values and with the
kernel's record of the task's true SP and PC. Exits gdb with status 0 when
all checks pass, 1 otherwise."""
import json
import os
import struct
import threading

import gdb

truth = json.load(open(os.environ["FWCHECK_TRUTH"]))
run_seconds = float(os.environ.get("FWCHECK_RUN_SECONDS", "1.0"))
verbose = os.environ.get("FWCHECK_VERBOSE") == "1"
failures = []


def fail(msg):
    failures.append(msg)
    print("FAIL: " + msg)


def words(addr, count):
    data = bytes(gdb.selected_inferior().read_memory(addr, 4 * count))
    return list(struct.unpack("<%dI" % count, data))


def value(expr):
    return int(gdb.parse_and_eval(expr)) & 0xFFFFFFFF


def raw_register(name):
    """Bit pattern of a register; p/x shows a float register's raw bits."""
    out = gdb.execute("p/x $" + name, to_string=True)
    return int(out.split("=")[1].strip(), 16) & 0xFFFFFFFF


def rebuild(frame_addr):
    """Registers of a suspended task as its saved frame gives them."""
    port, ver, sym = truth["port"], truth["os_version"], truth["symbols"]
    probe = sym[truth["probe_symbol"]] & ~1
    w = words(frame_addr, 52)
    regs = {"r%d" % n: w[n - 3] for n in range(4, 12)}
    fpu = {}
    if port == "arm":
        marker = probe + (12 if ver >= 38802 else 0)
        task_pc = w[9]
        if task_pc & ~1 == marker:
            regs.update(sp=frame_addr + 72, pc=(w[16] & ~1) - 4, r12=w[14], layout=("LAYOUT_ARM", 18))
        else:
            regs.update(sp=frame_addr + 40, pc=task_pc & ~1, layout=("LAYOUT_ARM", 10))
        return regs, fpu
    if ver >= 42200 and "OS_Switch" in sym:
        lo, hi = sym["OS_Switch"], sym["OS_Switch_End"]
    else:
        lo, hi = probe, probe + 4
    if port == "cortex-m3":
        count = 18 if ver >= 38802 else 17
        pc_slot = count - 2
        task_pc, r14 = w[pc_slot], w[pc_slot - 1]
        inside = lo <= task_pc <= hi
        regs.update(sp=frame_addr + 4 * count + (8 if ver >= 38802 else 0),
                    pc=(r14 & ~1) if inside else task_pc, r12=w[pc_slot - 2],
                    layout=("LAYOUT_CORTEX_M3" if count == 18 else "LAYOUT_CORTEX_M3_EARLY", count))
        return regs, fpu
    has_fpu = not (w[9] & 0x10)
    if ver >= 42200:
        count = 52 if has_fpu else 18
        pc_slot = 32 if has_fpu else 16
        task_pc, r14 = w[pc_slot], w[pc_slot - 1]
        inside = lo <= task_pc <= hi
        regs.update(sp=frame_addr + 4 * count + (8 if inside else 0), pc=r14 if inside else task_pc,
                    r12=w[pc_slot - 2],
                    layout=("LAYOUT_CORTEX_M_FPU" if has_fpu else "LAYOUT_CORTEX_M", count))
        if has_fpu:
            fpu.update({"s%d" % k: w[10 + k - 16] for k in range(16, 32)})
            fpu.update({"s%d" % k: w[34 + k] for k in range(16)})
            fpu["fpscr"] = w[50]
            if truth["mve"]:
                fpu["vpr"] = w[51]  # the word beside FPSCR holds VPR with MVE
    else:
        count = 36 if has_fpu else 18
        task_pc, r14 = w[16], w[15]
        inside = lo <= task_pc <= hi
        regs.update(sp=frame_addr + 4 * count + (8 if ver >= 38802 else 0), pc=r14 if inside else task_pc,
                    r12=w[14], layout=("LAYOUT_CORTEX_M_FPU_EARLY", count))
        if has_fpu:
            fpu.update({"s%d" % k: w[18 + k] for k in range(16)})
            fpu["fpscr"] = w[34]
    return regs, fpu


def fpu_truth(task):
    """The known FPU registers of a task, VPR included on CPUs with MVE."""
    known = dict(task["fpu"] or {})
    if task.get("vpr") is not None:
        known["vpr"] = task["vpr"]
    return known


def settle_in_task_code(max_steps=5000):
    """Steps out of a handler (QEMU often stops at an exception entry) until
    the CPU runs the code of a runnable task again."""
    ranges = [(t["code"]["start"], t["code"]["end"]) for t in truth["tasks"] if t["runnable"]]
    for _ in range(max_steps):
        pc = value("$pc") & ~1
        if any(lo <= pc < hi for lo, hi in ranges):
            return
        gdb.execute("stepi", to_string=True)
    print("note: %s still outside task code after %d steps" % (truth["variant"], max_steps))


def check():
    if value("$pc") & ~1 == value("&OS_Fault_Handler") & ~1:
        fail("the CPU sits in OS_Fault_Handler")
        return
    where = gdb.execute("info symbol $pc", to_string=True)
    if where.startswith(("vc_", "VeltoCapture")):
        fail("the CPU sits in the crash capture (a fault): " + where.strip())
        return
    cur_expr = "OS_pCurrentTask" if truth["globals"] == "separate" else "OS_Global.pCurrentTask"
    current = value(cur_expr)
    dbg = truth["debug_table"]
    running = 0
    for t in truth["tasks"]:
        tcb = "TCB_" + t["name"]
        stat = value(tcb + ".Stat")
        name = gdb.parse_and_eval(tcb + ".Name").string()
        label = "%s %s:" % (truth["variant"], t["name"])
        if name != t["name"]:
            fail("%s name %r" % (label, name))
        if value(tcb + ".Priority") != t["priority"]:
            fail("%s priority %d" % (label, value(tcb + ".Priority")))
        if stat != t["stat"]:
            fail("%s Stat 0x%02X, expected 0x%02X" % (label, stat, t["stat"]))
        if value(tcb + ".Events") != t["events"]:
            fail("%s Events %d" % (label, value(tcb + ".Events")))
        if value(tcb + ".NumActivations") == 0:
            fail("%s never ran" % label)
        code = t["code"]
        if t["tcb"] == current:
            running += 1
            if not t["runnable"]:
                fail("%s is current but should be blocked" % label)
            pc = value("$pc") & ~1
            if not code["start"] <= pc < code["end"]:
                print("note: %s running at 0x%08X, outside its own code" % (label, pc))
                continue
            for r, v in t["regs"].items():
                if value("$" + r) != v:
                    fail("%s live %s 0x%08X, expected 0x%08X" % (label, r, value("$" + r), v))
            for r, v in fpu_truth(t).items():
                live = raw_register(r)
                if live != v:
                    fail("%s live %s 0x%08X, expected 0x%08X" % (label, r, live, v))
            if verbose:
                print("  %-10s running   pc=0x%08X" % (t["name"], pc))
            continue
        p_stack = value(tcb + ".pStack")
        entry = words(dbg["address"] + dbg["entry_size"] * t["index"], len(dbg["fields"]))
        rec = dict(zip(dbg["fields"], entry))
        if rec["pTask"] != t["tcb"] or rec["frame"] != p_stack:
            fail("%s debug table row does not match (pTask 0x%X frame 0x%X pStack 0x%X)"
                 % (label, rec["pTask"], rec["frame"], p_stack))
            continue
        kind = dbg["kinds"][str(rec["kind"])]
        if kind != t["switch_out"]:
            fail("%s switched out %s, expected %s" % (label, kind, t["switch_out"]))
        # A preempted task is in its own code; a blocked one returns into
        # the kernel service it waits in.
        where = t["waits_in"] if kind == "blocked" else code
        if not where["start"] <= rec["pc"] < where["end"]:
            print("note: %s switched out at 0x%08X, outside %s" % (label, rec["pc"], where["symbol"]))
            continue
        regs, fpu = rebuild(p_stack)
        if truth.get("security"):
            # ARMv8-M: the saved EXC_RETURN is the one of the kernel's state.
            exc_return = words(p_stack + 36, 1)[0]
            base = 0xFFFFFFBC if truth["security"] == "non-secure" else 0xFFFFFFFD
            expected = base & ~0x10 if t["fpu"] else base
            if exc_return != expected:
                fail("%s EXC_RETURN 0x%08X, expected 0x%08X" % (label, exc_return, expected))
        layout = regs.pop("layout")
        if list(layout) != [t["frame_layout"]["name"], t["frame_layout"]["count"]]:
            fail("%s frame read as %s/%d, expected %s/%d" % (label, layout[0], layout[1],
                 t["frame_layout"]["name"], t["frame_layout"]["count"]))
        if regs["sp"] != rec["sp"]:
            fail("%s SP from frame 0x%08X, true SP 0x%08X" % (label, regs["sp"], rec["sp"]))
        if regs["pc"] & ~1 != rec["pc"]:
            fail("%s PC from frame 0x%08X, true PC 0x%08X" % (label, regs["pc"], rec["pc"]))
        known = dict(t["regs"])
        if kind == "blocked":
            known.pop("r12")
        for r, v in known.items():
            if regs.get(r) != v:
                fail("%s %s from frame 0x%08X, expected 0x%08X" % (label, r, regs.get(r, 0), v))
        for r, v in fpu_truth(t).items():
            if fpu.get(r) != v:
                fail("%s %s from frame 0x%08X, expected 0x%08X" % (label, r, fpu.get(r, 0), v))
        if verbose:
            print("  %-10s %-9s %s/%d sp=0x%08X pc=0x%08X r4=0x%08X fpu=%d" % (t["name"], kind, layout[0],
                  layout[1], regs["sp"], regs["pc"], regs["r4"], len(fpu)))
        if t["fpu"] is None and fpu:
            fail("%s has an FPU frame but never used the FPU" % label)
    if running != 1:
        fail("%s: current task 0x%08X is none of the demo tasks" % (truth["variant"], current))


def check_stepping(steps=3):
    """gdb's `next` moves the running task from source line to source line
    of its body (app/tasks.c), and the task keeps its known registers."""
    running = [t for t in truth["tasks"] if t["runnable"] and
               t["code"]["start"] <= value("$pc") & ~1 < t["code"]["end"]]
    if not running:
        return
    task = running[0]
    lines = []
    for _ in range(steps):
        gdb.execute("next", to_string=True)
        sal = gdb.selected_frame().find_sal()
        name = sal.symtab.filename if sal.symtab else "?"
        if not name.endswith("app/tasks.c"):
            fail("%s %s: `next` stopped in %s:%d" % (truth["variant"], task["name"], name, sal.line))
            return
        lines.append(sal.line)
    if len(set(lines)) < 2 or any(a == b for a, b in zip(lines, lines[1:])):
        fail("%s %s: `next` did not move from line to line: %s" % (truth["variant"], task["name"],
                                                                  lines))
    if verbose:
        print("  %-10s next: lines %s" % (task["name"], lines))
    for r, v in task["regs"].items():
        if value("$" + r) != v:
            fail("%s %s: %s 0x%08X after `next`, expected 0x%08X" % (truth["variant"], task["name"],
                                                                    r, value("$" + r), v))


gdb.execute("set pagination off")
gdb.execute("set confirm off")
threading.Timer(run_seconds, lambda: gdb.post_event(lambda: gdb.execute("interrupt"))).start()
gdb.execute("continue")
try:
    settle_in_task_code()
    check()
    check_stepping()
except Exception as e:  # a gdb error is a failed check, not a hang
    fail("%s: %s" % (truth["variant"], e))
print("%s: %s" % (truth["variant"], "FAILED" if failures else "ok"))
gdb.execute("kill")
os._exit(1 if failures else 0)
