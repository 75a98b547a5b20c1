# SPDX-License-Identifier: Apache-2.0
"""What a stop must carry at the least, on four probe links, and what the
proxy takes locally for `-thread-info`: the figures that bench/probe_link.py
adds to its operations.

- PROFILES: the four probe links the modelled times are given for.
- minimum_of(): the task-list fields and the suspended tasks' saved frames
  of one firmware, read once by gdb-multiarch straight from a paused QEMU
  (a walk in gdb's Python), and the fewest bytes on the wire that carry
  them: per task the link to the next task, state, priority, the name
  pointer and the name's bytes, and the kernel's current-task and list-head
  pointers; for the frames also each suspended task's saved stack pointer
  and its frame, sized by port and kind (Cortex-M: 18 words, 52 with the
  floating-point registers as the saved EXC_RETURN tells; ARM: 18 words for
  a task switched out by the tick, 10 for one that blocked).
- wire_minimum(): the fewest wire bytes of 'm' exchanges that carry a set of
  byte ranges: two hex digits per byte and the framing of each packet, with
  neighbouring ranges in one packet wherever the bytes between them cost
  less than a packet's framing, no packet longer than the stub's 2 KiB.
- local_thread_info(): `-thread-info` with no link cost (a relay that adds
  nothing in front of QEMU): gdb direct, through the velto under test and
  through a baseline velto (the previous binary), runs taking turns.

Only processes started here are stopped; every wait is bounded.
"""
import copy
import json
import statistics
import subprocess
import time

from benchlib import start_paused_qemu, stop

# (name, latency in seconds, bandwidth in bytes per second)
PROFILES = (
    ("0.1 ms, 4 MB/s", 0.0001, 4e6),
    ("1 ms, 1 MB/s", 0.001, 1e6),
    ("4 ms, 200 KB/s", 0.004, 2e5),
    ("20 ms, 1 MB/s", 0.02, 1e6),
)

# One 'm' exchange with acknowledgements: "$mADDRESS,LENGTH#cc" and the
# client's '+' up; the stub's '+', "$" hex "#cc" down.
REQUEST_UP = 17
REPLY_DOWN = 5
CHUNK = 2048

# Runs inside gdb: prints "VELTO-MIN " and the JSON of the fields a stop
# needs, as [address, length] pairs.
WALK = r'''
import gdb, json

def value(expression):
    return int(gdb.parse_and_eval(expression))

def address(expression):
    try:
        return value("(unsigned)&(%s)" % expression)
    except gdb.error:
        return None

def word(at):
    return int.from_bytes(bytes(gdb.selected_inferior().read_memory(at, 4)), "little")

task_type = None
for t in ("OS_TASK", "struct OS_TASK_STRUCT", "struct OS_TASK"):
    try:
        gdb.lookup_type(t.replace("struct ", ""))
        task_type = t
        break
    except gdb.error:
        continue

current_at = address("OS_Global.pCurrentTask") or address("OS_pCurrentTask")
head_at = address("OS_Global.pTask") or address("OS_pTask")
globals_ = [[current_at, 4], [head_at, 4]]
current = word(current_at)
port = ("cm4f" if address("OS_SwitchAfterISR_CortexM4F") else
        "cm3" if address("OS_SwitchAfterISR_CortexM3") else
        "cm" if address("OS_SwitchAfterISR_CortexM") else "arm")
arm_switch = address("OS_SwitchAfterISR_ARM")

def member(task, name):
    expr = "((%s*)%d)->%s" % (task_type, task, name)
    return [value("(unsigned)&" + expr), value("sizeof(%s)" % expr)]

tasks, frames, count = [], [], 0
task = word(head_at)
while task and count < 100:
    count += 1
    fields = [member(task, m) for m in ("pNext", "Stat", "Priority", "Name")]
    name_at = word(fields[3][0])
    if name_at:
        text = bytes(gdb.selected_inferior().read_memory(name_at, 51))
        fields.append([name_at, min(text.find(b"\0") + 1 if b"\0" in text else 51, 51)])
    tasks.extend(fields)
    if task != current:
        sp_field = member(task, "pStack")
        sp = word(sp_field[0])
        if port == "arm":
            resume = word(sp + 36) & ~1
            size = 72 if arm_switch and 0 <= resume - arm_switch <= 12 else 40
        elif port == "cm3":
            size = 72
        else:
            size = 72 if word(sp + 36) & 0x10 else 208
        frames.extend([sp_field, [sp, size]])
    task = word(fields[0][0]) & ~1
print("VELTO-MIN " + json.dumps({"port": port, "list": globals_ + tasks, "frames": frames}))
'''


def wire_minimum(spans, chunk=CHUNK):
    """The fewest wire bytes of 'm' exchanges that carry every byte of spans
    ([address, length] pairs, any order, may overlap): {"down", "up",
    "packets"}."""
    merged = []
    for a, n in sorted((a, n) for a, n in spans if n > 0):
        if merged and a <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], a + n)
        else:
            merged.append([a, a + n])
    # One packet over a gap costs two hex digits per byte between; a packet
    # of its own costs its framing.
    runs = []
    for a, end in merged:
        if runs and 2 * (a - runs[-1][1]) < REQUEST_UP + REPLY_DOWN:
            runs[-1][1] = end
        else:
            runs.append([a, end])
    packets = sum((end - a + chunk - 1) // chunk for a, end in runs)
    data = sum(end - a for a, end in runs)
    return {"down": 2 * data + REPLY_DOWN * packets, "up": REQUEST_UP * packets,
            "packets": packets}


def minimum_of(args, fw):
    """The minimum of the task list and of list and frames for one firmware,
    or None (with the reason in "error")."""
    qemu = None
    try:
        qemu, qport = start_paused_qemu(fw["elf"], fw["machine"], args.run_time)
        script = "/tmp/velto-min-%d.py" % qport
        with open(script, "w") as f:
            f.write(WALK)
        out = subprocess.run(
            [args.gdb, "-nx", "-batch", "-ex", "set pagination off",
             "-ex", "target remote 127.0.0.1:%d" % qport, "-ex", "source " + script, fw["elf"]],
            capture_output=True, text=True, timeout=120)
        line = next((l for l in out.stdout.splitlines() if l.startswith("VELTO-MIN ")), None)
        if line is None:
            return {"error": (out.stdout + out.stderr)[-300:]}
        fields = json.loads(line[len("VELTO-MIN "):])
        return {"port": fields["port"],
                "list": wire_minimum(fields["list"]),
                "list_and_frames": wire_minimum(fields["list"] + fields["frames"]),
                "frame_bytes": sum(n for _, n in fields["frames"][1::2])}
    except (RuntimeError, OSError, subprocess.TimeoutExpired, ValueError) as e:
        return {"error": str(e)}
    finally:
        stop(qemu)


def local_thread_info(args, fw, run_once, baseline):
    """`-thread-info` after a stop with no link cost: seconds of gdb direct
    (the relay alone in front of QEMU), through the velto under test and
    through baseline (None: without it), runs taking turns, medians."""
    plain = copy.copy(args)
    plain.latency, plain.bandwidth = 0.0, None
    modes = [("direct", "direct"), ("current", "proxy")] + (
        [("baseline", "previous")] if baseline else [])
    samples = {name: [] for name, _ in modes}
    errors = []
    for rep in range(args.local_repeats):
        turn = rep % len(modes)
        for name, mode in modes[turn:] + modes[:turn]:
            try:
                run = run_once(plain, fw, mode)
                samples[name].append(run["ops"]["thread_info"]["seconds"])
            except (RuntimeError, OSError) as e:
                errors.append("%s: %s" % (name, e))
    out = {name: statistics.median(s) for name, s in samples.items() if s}
    out["samples"] = samples
    out["errors"] = errors
    return out


def ide_stop(gdb, interrupt_after):
    """continue + interrupt, then `-thread-info` at the stop, as an IDE
    does: the seconds the target ran, which are not the operation's."""
    gdb.command("-exec-continue", "running")
    ran = time.monotonic()
    time.sleep(interrupt_after)
    paused = time.monotonic() - ran
    gdb.command("-exec-interrupt")
    gdb.stopped()
    gdb.command("-thread-info")
    return paused
