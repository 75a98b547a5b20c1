#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""velto trace end to end under QEMU, on one firmware variant per CPU.

    run_trace_e2e.py --velto VELTO --firmware DIR [--chromium CHROMIUM]

For each variant, the known-schedule workload under -icount (the ground
truth's "trace" "schedule"):
- recorded live through QEMU's gdbstub into .vtr, .json, .ctf and .html: the
  CTF trace read back through babeltrace2 holds exactly the expected events,
  each in its tick; the JSON is the Trace Event Format and agrees with it
  event for event; the statistics count what the CTF trace holds; the .vtr
  read back gives the same CTF trace; the page renders in headless Chromium;
- read from a RAM image taken where the workload stops its recording: the
  same events, activations equal to the kernel's NumActivations and run
  times within one tick per activation of its ExecTotal.
With --cores, a core of the crash capture per variant: the trace it holds,
velto report's last events and gdb's monitor velto trace (through velto
gdbserver) end with the switch to the task that faulted.
For one variant per port family besides, the demo with the ring in streaming
mode drained too slowly on purpose: the gaps carry every event the recorder
dropped, alike in the CTF trace, the JSON and the statistics.
Every wait is bounded; QEMU is always stopped."""
import argparse
import collections
import concurrent.futures
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "firmware", "tools"))
import qemu_run  # noqa: E402

# One variant per CPU, in this order of preference.
PREFERRED = ("-v42200", "-v38802")
STREAMING = ("cm4f", "arm926")
TEF_PHASES = set("BEXiICMbensftPOND") | {"(", ")"}


def run(cmd, timeout=60):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=timeout)


def pick_variants(firmware):
    by_cpu = {}
    for path in sorted(glob.glob(os.path.join(firmware, "*-v*.json"))):
        truth = json.load(open(path))
        if "trace" not in truth:
            continue
        name = truth["variant"]
        rank = next((i for i, p in enumerate(PREFERRED) if name.endswith(p)), len(PREFERRED))
        # The port's own variant before the generic port's and the odd builds.
        rank = (rank, name.startswith("cm-") or "-nofpu" in name or "-globals" in name)
        if truth["cpu"] not in by_cpu or rank < by_cpu[truth["cpu"]][0]:
            by_cpu[truth["cpu"]] = (rank, path)
    return [p for _, p in sorted(by_cpu.values(), key=lambda v: v[1])]


def boot(args, truth, elf, extra):
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    return qemu_run.boot_qemu(args.qemu, truth["qemu_args"] + extra, elf, env,
                              subprocess.DEVNULL, subprocess.DEVNULL, stop_seconds=3)


def ctf_events(args, directory):
    """babeltrace2's events: (name, cycles, {field: value})."""
    res = run([args.babeltrace2, "--clock-cycles", directory])
    if res.returncode != 0:
        raise RuntimeError("babeltrace2 %s: %s" % (directory, res.stderr.strip()[-400:]))
    events = []
    for line in res.stdout.splitlines():
        m = re.match(r"\[(\d+)\] \(\+[^)]*\) (\w+): \{ (.*) \}$", line)
        if not m:
            raise RuntimeError("babeltrace2 line not understood: %r" % line)
        fields = {}
        for k, v in re.findall(r'(\w+) = ("(?:[^"\\]|\\.)*"|[^,]+)', m.group(3)):
            fields[k] = v[1:-1] if v.startswith('"') else int(v.strip())
        events.append((m.group(2), int(m.group(1)), fields))
    return events


def as_expected(events):
    """CTF events in trace_schedule's terms, with their cycles."""
    names, out = {}, []
    for name, cycles, f in events:
        if name == "task_name":
            continue
        e = {"event": name}
        if name in ("create", "rename"):
            names.setdefault(f["task"], f["name"])
            e.update(task=names[f["task"]], name=f["name"])
        elif name in ("switch", "ready", "delete"):
            e["task"] = names.get(f["task"], "0x%08x" % f["task"]) if f["task"] else None
        elif name in ("isr_enter", "isr_exit"):
            e["number"] = f["number"]
        elif name == "mark":
            e.update(id=f["id"], value=f["value"])
        elif name == "mark_text":
            e["text"] = f["text"]
        else:
            e.update(f)
        out.append((e, cycles))
    return out


def check_schedule(label, got, want, per_tick, problems):
    for i, ((e, cycles), w) in enumerate(zip(got, want)):
        w = dict(w)
        tick = w.pop("tick")
        if e != w or cycles // per_tick != tick:
            problems.append("%s: event %d is %r at cycle %d, expected %r in tick %d"
                            % (label, i, e, cycles, w, tick))
            return
    if len(got) != len(want):
        problems.append("%s: %d events, expected %d" % (label, len(got), len(want)))


def check_tef(label, doc, ctf, hz, problems):
    """The JSON against the Trace Event Format, and event for event against
    the CTF trace: runs and handlers by their start, instants by kind."""
    if not isinstance(doc, dict) or not isinstance(doc.get("traceEvents"), list):
        problems.append("%s: the JSON has no traceEvents list" % label)
        return
    named, used, got = set(), set(), collections.Counter()
    for e in doc["traceEvents"]:
        ph = e.get("ph")
        if ph not in TEF_PHASES or not isinstance(e.get("pid"), int) or "name" not in e:
            problems.append("%s: not a trace event: %r" % (label, e))
            return
        if ph == "M":
            if e["name"] == "thread_name":
                named.add((e["pid"], e["tid"]))
            continue
        if not isinstance(e.get("ts"), (int, float)) or not isinstance(e.get("tid"), int):
            problems.append("%s: an event without ts or tid: %r" % (label, e))
            return
        used.add((e["pid"], e["tid"]))
        if ph == "X":
            if not isinstance(e.get("dur"), (int, float)) or e["dur"] < 0:
                problems.append("%s: a complete event without its duration: %r" % (label, e))
            got[("switch" if e["pid"] == 1 else "isr_enter", round(e["ts"], 3))] += 1
        elif ph == "i":
            if e.get("s", "t") not in "gpt":
                problems.append("%s: an instant of scope %r" % (label, e.get("s")))
            kind = e["name"].split(" ")[0] if e["name"].startswith(("mark ", "dropped ")) \
                else e["name"]
            if e.get("cat") != "kernel" and kind != "dropped":
                kind = "mark_text"
            got[(kind, round(e["ts"], 3))] += 1
    if used - named:
        problems.append("%s: tracks without an M event naming them: %r" % (label, used - named))
    want = collections.Counter()
    for name, cycles, _ in ctf:
        if name in ("task_name", "isr_exit"):
            continue
        want[(name, round(cycles * 1e6 / hz, 3))] += 1
    if got != want:
        problems.append("%s: the JSON and the CTF trace differ: JSON has %r more, CTF %r more"
                        % (label, dict(got - want), dict(want - got)))


def check_stats(label, stats, ctf, problems):
    switches = collections.Counter(f["task"] for n, _, f in ctf if n == "switch" and f["task"])
    enters = collections.Counter(f["number"] for n, _, f in ctf if n == "isr_enter")
    tasks = {t["id"]: t for t in stats["tasks"]}
    for task, count in switches.items():
        if tasks.get(task, {}).get("activations") != count:
            problems.append("%s: task 0x%08x switched in %d times, the statistics say %r"
                            % (label, task, count, tasks.get(task, {}).get("activations")))
    irqs = {i["number"]: i["activations"] for i in stats["interrupts"]}
    if irqs != dict(enters):
        problems.append("%s: interrupt entries %r, the statistics say %r"
                        % (label, dict(enters), irqs))
    for t in stats["tasks"] + stats["interrupts"]:
        if not 0 <= t["cpu"] <= 100.0001:
            problems.append("%s: %s at %r %% CPU" % (label, t["name"], t["cpu"]))


def check_html(args, label, page, names, problems):
    if not args.chromium:
        return
    cmd = [args.chromium, "--headless", "--disable-gpu", "--no-first-run"]
    if os.geteuid() == 0:
        cmd.append("--no-sandbox")
    dom = run(cmd + ["--dump-dom", "file://" + os.path.abspath(page)], timeout=60).stdout
    body = dom[dom.find("<tbody>"):dom.find("</tbody>")]
    for name in names:
        if "<td>%s</td>" % name not in body:
            problems.append("%s: the rendered page's table does not show %r" % (label, name))


def symbols(args, elf):
    res = run([args.nm, "-S", elf])
    out = {}
    for line in res.stdout.splitlines():
        parts = line.split()
        if len(parts) == 4:
            out[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
    return out


def trace_cmd(args, elf, *rest):
    return [args.velto, "trace", "--elf", elf] + list(rest)


def check_variant(args, truth_path, work):
    truth = json.load(open(truth_path))
    name = truth["variant"]
    elf = os.path.join(os.path.dirname(truth_path), truth["elf"])
    tr = truth["trace"]
    schedule = tr["schedule"]
    hz, per_tick = tr["timestamp"]["hz"], tr["timestamp"]["per_tick"]
    out = os.path.join(work, name)
    os.makedirs(out, exist_ok=True)
    problems = []

    # Live, through QEMU's gdbstub.
    started = boot(args, truth, elf, schedule["qemu_args"])
    if started is None:
        return ["%s: QEMU did not start" % name]
    qemu, port = started
    try:
        res = run(trace_cmd(args, elf, "--gdb", "127.0.0.1:%d" % port, "--duration", "1",
                            "--out", out + "/live.vtr", "--out", out + "/live.json",
                            "--out", out + "/live.ctf", "--out", out + "/live.html",
                            "--stats", "--json"))
    finally:
        qemu_run.stop(qemu, seconds=3)
    if res.returncode != 0:
        return ["%s: velto trace --gdb: %s" % (name, res.stderr.strip())]
    stats = json.loads(res.stdout)
    live = ctf_events(args, out + "/live.ctf")
    check_schedule(name + " live", as_expected(live), schedule["events"], per_tick, problems)
    check_tef(name + " live", json.load(open(out + "/live.json")), live, hz, problems)
    check_stats(name + " live", stats, live, problems)
    if stats["dropped"] != 0:
        problems.append("%s: %d events dropped live" % (name, stats["dropped"]))
    res = run(trace_cmd(args, elf, "--in", out + "/live.vtr", "--out", out + "/again.ctf"))
    if res.returncode != 0 or ctf_events(args, out + "/again.ctf") != live:
        problems.append("%s: the .vtr read back is not the same trace %s" % (name, res.stderr))
    check_html(args, name, out + "/live.html", list(schedule["tasks"])[1:], problems)

    # From a RAM image taken where the workload stops its recording, with
    # the kernel's own counters at that point.
    syms = symbols(args, elf)
    spans = [syms["velto_trace_control"], syms["OS__TraceRing"]]
    spans += [(a, 128) for a in schedule["tasks"].values()]
    lo = min(a for a, _ in spans) & ~0xFF
    hi = max(a + s for a, s in spans)
    started = boot(args, truth, elf, schedule["qemu_args"])
    if started is None:
        return problems + ["%s: QEMU did not start" % name]
    qemu, port = started
    ram = out + "/ram.bin"
    prints = []
    for task in schedule["tasks"]:
        prints += ["print TCB_%s.NumActivations" % task, "print TCB_%s.ExecTotal" % task]
    # Through velto gdbserver, whose monitor velto trace shows the newest
    # events live.
    proxy_port = qemu_run.free_port()
    proxy = subprocess.Popen([args.velto, "gdbserver", "--elf", elf, "--upstream",
                              "127.0.0.1:%d" % port, "--listen", str(proxy_port)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        if not qemu_run.wait_for_port(proxy_port, proxy, 10):
            return problems + ["%s: velto gdbserver did not listen" % name]
        res = run([args.gdb, "-batch", "-nx", "-ex", "set pagination off",
                   "-ex", "target remote 127.0.0.1:%d" % proxy_port,
                   "-ex", "break %s if velto_trace_control.magic == 0x43525456" % schedule["stops_in"],
                   "-ex", "continue"]
                  + [x for p in prints for x in ("-ex", p)]
                  + ["-ex", "dump binary memory %s 0x%x 0x%x" % (ram, lo, hi),
                     "-ex", "monitor velto trace", elf], timeout=60)
    finally:
        qemu_run.stop(proxy, seconds=3)
        qemu_run.stop(qemu, seconds=3)
    lines = [l.split(None, 2) for l in (res.stdout + res.stderr).splitlines()
             if l.startswith("  ") and len(l.split()) >= 3]
    if not lines or lines[-1][:2] != ["0.0", "mark_text"] or lines[-1][2] != "schedule done":
        problems.append("%s: monitor velto trace live ends %r" % (name, lines[-2:]))
    values = [int(v) for v in re.findall(r"^\$\d+ = (\d+)$", res.stdout, re.M)]
    if len(values) != 2 * len(schedule["tasks"]) or not os.path.exists(ram):
        return problems + ["%s: the counters at the stop were not read: %s"
                           % (name, (res.stdout + res.stderr)[-400:])]
    res = run(trace_cmd(args, elf, "--mem", "0x%x=%s" % (lo, ram), "--out", out + "/dump.ctf",
                        "--stats", "--json"))
    if res.returncode != 0:
        return problems + ["%s: velto trace --mem: %s" % (name, res.stderr.strip())]
    dump = ctf_events(args, out + "/dump.ctf")
    if dump != live:
        problems.append("%s: the RAM image's trace differs from the live one" % name)
    tick_us = per_tick * 1e6 / hz
    by_id = {t["id"]: t for t in json.loads(res.stdout)["tasks"]}
    for i, (task, address) in enumerate(schedule["tasks"].items()):
        activations, ticks = values[2 * i], values[2 * i + 1]
        t = by_id.get(address)
        if t is None or t["activations"] != activations:
            problems.append("%s: %s NumActivations %d, the trace %r"
                            % (name, task, activations, t and t["activations"]))
        elif abs(t["run_total_us"] - ticks * tick_us) > max(1, activations) * tick_us:
            problems.append("%s: %s ran %.1f µs, ExecTotal %d ticks of %.0f µs"
                            % (name, task, t["run_total_us"], ticks, tick_us))
    print("%s: %s (%d events)" % (name, "FAIL" if problems else "ok", len(live)))
    return problems


def check_slow_drain(args, truth_path, work):
    truth = json.load(open(truth_path))
    name = truth["variant"]
    elf = os.path.join(os.path.dirname(truth_path), truth["elf"])
    select = truth["trace"]["select"]
    # Far faster than real time (16 ns per instruction, no sleeping): the
    # ring fills many times over between two drains, however slowly the
    # host lets QEMU run.
    started = boot(args, truth, elf, ["-icount", "shift=4,sleep=off",
                                      "-device", "loader,addr=0x%x,data=0x%x,data-len=4"
                                      % (select["address"], select["streaming"])])
    if started is None:
        return ["%s: QEMU did not start" % name]
    qemu, port = started
    out = os.path.join(work, name + "-slow")
    os.makedirs(out, exist_ok=True)
    try:
        res = run(trace_cmd(args, elf, "--gdb", "127.0.0.1:%d" % port, "--duration", "3",
                            "--drain-interval", "1.2", "--out", out + "/slow.ctf",
                            "--out", out + "/slow.json", "--stats", "--json"))
    finally:
        qemu_run.stop(qemu, seconds=3)
    if res.returncode != 0:
        return ["%s: velto trace --drain-interval: %s" % (name, res.stderr.strip())]
    stats = json.loads(res.stdout)
    ctf = ctf_events(args, out + "/slow.ctf")
    gaps = [f["count"] for n, _, f in ctf if n == "dropped"]
    tef = [e["args"]["dropped"] for e in json.load(open(out + "/slow.json"))["traceEvents"]
           if e.get("cat") == "gap"]
    problems = []
    if not gaps or sum(gaps) != stats["dropped"] or tef != gaps:
        problems.append("%s: gaps %r in the CTF trace, %r in the JSON, %d dropped in the "
                        "statistics" % (name, gaps, tef, stats["dropped"]))
    if stats["dropped"] != stats["recording"]["recorder_dropped"]:
        problems.append("%s: %d dropped marked, the recorder counted %d"
                        % (name, stats["dropped"], stats["recording"]["recorder_dropped"]))
    print("%s: slow drain %s (%d dropped in %d gaps)"
          % (name, "FAIL" if problems else "ok", stats["dropped"], len(gaps)))
    return problems


def task_names(ctf):
    names = {}
    for n, _, f in ctf:
        if n in ("create", "rename", "task_name"):
            names[f["task"]] = f["name"]
    return names


def check_cores(args, manifest, work):
    """A core the crash capture wrote at a fault holds the ring: the trace
    read from it ends with the switch to the task that faulted."""
    base = os.path.dirname(os.path.abspath(manifest))
    entries = [e for e in json.load(open(manifest))["cores"] if e["raised"] and e.get("task")]
    problems, seen = [], set()
    for e in entries:
        if e["variant"] in seen:
            continue
        seen.add(e["variant"])
        out = os.path.join(work, "%s-%s.ctf" % (e["variant"], e["fault"]))
        res = run(trace_cmd(args, os.path.join(base, e["elf"]), "--core",
                            os.path.join(base, e["core"]), "--out", out))
        label = "%s %s core" % (e["variant"], e["fault"])
        if res.returncode != 0:
            problems.append("%s: velto trace --core: %s" % (label, res.stderr.strip()))
            continue
        ctf = ctf_events(args, out)
        switches = [f["task"] for n, _, f in ctf if n == "switch"]
        last = task_names(ctf).get(switches[-1]) if switches else None
        if last != e["task"]:
            problems.append("%s: the last switch is to %r, the fault is in %r"
                            % (label, last, e["task"]))
        # velto report shows the same last events, newest last (the times
        # are the recorder's: the cores are taken without -icount, where the
        # tick's timestamp may step back by a tick).
        res = run([args.velto, "report", "--elf", os.path.join(base, e["elf"]), "--core",
                   os.path.join(base, e["core"]), "--json"])
        rep = json.loads(res.stdout) if res.returncode == 0 else {}
        events = (rep.get("trace") or {}).get("events", [])
        times = [x["t_us"] for x in events]
        shown = [x["subject"] for x in events if x["event"] == "switch"]
        if not events or times[-1] != 0 or shown[-1:] != [e["task"]]:
            problems.append("%s: velto report's last events %r" % (label, events[-4:]))
    # gdb's monitor velto trace on one of the cores, through velto gdbserver.
    e = entries[0]
    port = qemu_run.free_port()
    server = subprocess.Popen([args.velto, "gdbserver", "--elf", os.path.join(base, e["elf"]),
                               "--core", os.path.join(base, e["core"]), "--listen", str(port)],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    try:
        if not qemu_run.wait_for_port(port, server, 10):
            problems.append("velto gdbserver --core did not listen")
        else:
            res = run([args.gdb, "-batch", "-nx", "-ex", "target remote 127.0.0.1:%d" % port,
                       "-ex", "monitor velto trace", os.path.join(base, e["elf"])])
            lines = [l.split() for l in (res.stdout + res.stderr).splitlines()
                     if l.startswith("  ")]
            if not lines or lines[-1][0] != "0.0" or \
                    [l[2] for l in lines if l[1] == "switch"][-1:] != [e["task"]]:
                problems.append("monitor velto trace on %s: %r" % (e["core"], res.stdout[-600:]))
    finally:
        qemu_run.stop(server, seconds=3)
    print("cores: %s (%d variants)" % ("FAIL" if problems else "ok", len(seen)))
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velto", required=True)
    ap.add_argument("--firmware", required=True)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--babeltrace2", default="babeltrace2")
    ap.add_argument("--chromium", default="")
    ap.add_argument("--jobs", type=int, default=int(os.environ.get("VELTO_JOBS", "4")))
    ap.add_argument("--cores", help="the crash capture's cores.json")
    ap.add_argument("variants", nargs="*")
    args = ap.parse_args()
    paths = ([os.path.join(args.firmware, v + ".json") for v in args.variants] if args.variants
             else pick_variants(args.firmware))
    work = tempfile.mkdtemp(prefix="velto-trace-e2e-")
    jobs = [(check_variant, p) for p in paths]
    jobs += [(check_slow_drain, p) for p in paths
             if os.path.basename(p).split("-")[0] in STREAMING]
    if args.cores:
        jobs.append((check_cores, args.cores))
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        problems = [f for fs in pool.map(lambda j: j[0](args, j[1], work), jobs) for f in fs]
    for line in problems:
        print("FAIL: " + line)
    print("trace e2e: %d checks of %d variants, %d problems" % (len(jobs), len(paths),
                                                                len(problems)))
    return 1 if problems or not jobs else 0


if __name__ == "__main__":
    sys.exit(main())
