#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""What gdb costs per stop on a probe link, straight to the target's GDB
server ("direct") and through velto gdbserver ("proxy").

QEMU runs a firmware and is paused after a short run (as after a
breakpoint); a relay stands on the probe link, between QEMU's gdbstub and
its client (gdb when direct, the proxy otherwise), counts packets, round
trips and bytes in each direction, and models a probe by a latency per
round trip and a bandwidth limit. gdb-multiarch is driven over MI and runs,
one after another, each counted on its own on the probe link:

  connect             -target-select remote, up to its prompt
  stepi               -exec-step-instruction, up to the stop
  continue_interrupt  -exec-continue, -exec-interrupt a moment later, up to
                      the stop (the time the target ran is not counted)
  thread_info         -thread-info, what an IDE asks at each stop
  backtraces          thread apply all bt
  ide_stop            continue + interrupt, then -thread-info at the stop:
                      what an IDE that shows threads does at every stop

and in a second session of its own, so that the first does not change
what the stops after it carry:

  first_stop          the IDE stop right after connecting

Direct and proxy runs take turns, each firmware several times, and with
--baseline-velto a third mode, "previous", runs that velto as the proxy in
the same turns; the JSON holds every run and the medians per mode. The
modelled time of an operation is

  round trips * latency + bytes down / bandwidth + bytes up / bandwidth

from the counts (independent of the relay's own settings); the wall times
are measured at the relay's settings. With --stack-use-check (on by
default) one more proxy run per firmware uses `velto gdbserver
--stack-use`, when the proxy offers that option. Per firmware it also
takes the minimum a stop must carry (stop_costs.minimum_of) and, for the
task counts of --local-tasks, the time of -thread-info with no link cost,
side by side with --baseline-velto when given (stop_costs.local_thread_info).

Only the processes started here are stopped, also when a run fails; every
wait is bounded.

Usage: probe_link.py --velto BIN --firmware-dir DIR [--bench-dir DIR]
                     --out JSON [--quick] [options]
"""
import argparse
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

from benchlib import MACHINES, Relay, start_paused_qemu, start_proxy, stop
from gdb_mi import MiGdb  # firmware/tools, which benchlib puts on the path
import stop_costs

SESSION = ("connect", "stepi", "continue_interrupt", "thread_info", "backtraces", "ide_stop")
# The first stop's session: connect (not kept), then the IDE stop.
FIRST_STOP_SESSION = ("connect", "first_stop")
OPS = ("connect", "first_stop") + SESSION[1:]
COUNTS = ("round_trips", "requests", "bytes_down", "bytes_up", "memory_packets",
          "error_replies")
REFERENCE = {"latency_s": 0.001, "bandwidth_bytes_per_s": 1e6}


def modelled(counts, latency, bandwidth):
    return (counts["round_trips"] * latency +
            (counts["bytes_down"] + counts["bytes_up"]) / bandwidth)


def mi_strings(line, field):
    """The values of field="..." in an MI record, unescaped."""
    return [unescape(v) for v in re.findall(r'\b%s="((?:[^"\\]|\\.)*)"' % field, line)]


def console_text(lines):
    """What the console stream records among lines say, unescaped."""
    return "".join(unescape(m.group(1)) for m in
                   (re.match(r'^~"((?:[^"\\]|\\.)*)"$', line) for line in lines) if m)


def unescape(text):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), text)


def run_once(args, fw, mode, proxy_options=(), session=SESSION):
    """One gdb session on a freshly paused target; the figures of each
    operation of session on the probe link. mode: "direct", "proxy"
    (args.velto, with proxy_options) or "previous" (args.baseline_velto)."""
    qemu = relay = proxy = gdb = None
    log = []
    try:
        qemu, qport = start_paused_qemu(fw["elf"], fw["machine"], args.run_time)
        relay = Relay(qport, args.latency, args.bandwidth)
        relay.start()
        port = relay.port
        if mode != "direct":
            velto = args.baseline_velto if mode == "previous" else args.velto
            proxy, port, log = start_proxy(velto, fw["elf"], relay.port, proxy_options)
        gdb = MiGdb(args.gdb, fw["elf"], args.timeout)
        for setting in ("mi-async on", "pagination off", "confirm off", "remotetimeout 30"):
            gdb.command("-gdb-set " + setting)
        run = {"mode": mode, "ops": {}}

        def connect():
            gdb.command("-target-select remote 127.0.0.1:%d" % port, "connected")

        def stepi():
            gdb.command("-exec-step-instruction", "running")
            gdb.stopped()

        def continue_interrupt():
            gdb.command("-exec-continue", "running")
            ran = time.monotonic()
            time.sleep(args.interrupt_after)
            # The time the target ran is not the operation's.
            paused = time.monotonic() - ran
            gdb.command("-exec-interrupt")
            gdb.stopped()
            return paused

        def thread_info():
            line, _ = gdb.command("-thread-info")
            details = mi_strings(line, "details")
            run["threads"] = len(mi_strings(line, "target-id"))
            run["details_sample"] = details[:3]
            run["stack_use_shown"] = any(re.search(r"\bstack\b", d) for d in details)

        def backtraces():
            _, seen = gdb.command('-interpreter-exec console "thread apply all bt"')
            run["frames"] = len(re.findall(r"^#\d+ ", console_text(seen), re.M))

        def ide_stop():
            return stop_costs.ide_stop(gdb, args.interrupt_after)

        steps = {"connect": connect, "stepi": stepi, "continue_interrupt": continue_interrupt,
                 "thread_info": thread_info, "backtraces": backtraces, "ide_stop": ide_stop,
                 "first_stop": ide_stop}
        for name in session:
            op = steps[name]
            before = relay.snapshot()
            start = time.monotonic()
            excluded = op() or 0.0
            gdb.sync()
            seconds = time.monotonic() - start - excluded
            after = relay.snapshot()
            figures = {k: after[k] - before[k] for k in COUNTS}
            figures["kinds"] = {k: v - before["kinds"].get(k, 0)
                                for k, v in after["kinds"].items()
                                if v != before["kinds"].get(k, 0)}
            figures["seconds"] = seconds
            run["ops"][name] = figures
        return run
    except RuntimeError as e:
        if log:
            raise RuntimeError("%s\nproxy: %s" % (e, "".join(log)[-600:])) from None
        raise
    finally:
        if gdb is not None:
            gdb.close()
        stop(proxy)
        stop(qemu)
        if relay is not None:
            relay.stop()


def medians(runs):
    out = {}
    for op in OPS:
        samples = [r["ops"][op] for r in runs if op in r.get("ops", {})]
        if samples:
            out[op] = {k: statistics.median(s[k] for s in samples) for k in COUNTS + ("seconds",)}
            out[op]["modelled_s"] = modelled(out[op], REFERENCE["latency_s"],
                                             REFERENCE["bandwidth_bytes_per_s"])
    for key in ("threads", "frames"):
        values = [r[key] for r in runs if key in r]
        if values:
            out[key] = statistics.median(values)
    return out


def firmware_list(args):
    found = []
    for variant in args.demo:
        elf = os.path.join(args.firmware_dir, variant + ".elf")
        truth = os.path.join(args.firmware_dir, variant + ".json")
        if not os.path.exists(elf) or not os.path.exists(truth):
            print("probe_link: no %s in %s" % (variant, args.firmware_dir), file=sys.stderr)
            continue
        with open(truth) as f:
            info = json.load(f)
        qemu_args = info.get("qemu_args", [])
        machine = (qemu_args[qemu_args.index("-M") + 1] if "-M" in qemu_args
                   else MACHINES[variant.split("-")[0]])
        found.append({"name": "demo " + variant, "elf": elf, "machine": machine,
                      "port": variant.split("-")[0], "tasks": len(info.get("tasks", []))})
    if args.bench_dir:
        for port in args.ports:
            for n in args.tasks:
                name = "bench-%s-%d" % (port, n)
                elf = os.path.join(args.bench_dir, name + ".elf")
                if os.path.exists(elf):
                    found.append({"name": name, "elf": elf, "machine": MACHINES[port],
                                  "port": port, "tasks": n})
                else:
                    print("probe_link: no %s in %s" % (name, args.bench_dir), file=sys.stderr)
    return found


def stack_use_option(velto):
    try:
        out = subprocess.run([velto, "gdbserver", "--help"], capture_output=True, text=True,
                             timeout=10)
    except (OSError, subprocess.TimeoutExpired) as e:
        return False, "velto gdbserver --help failed: %s" % e
    if "--stack-use" in out.stdout + out.stderr:
        return True, ""
    return False, "velto gdbserver --help lists no --stack-use: this check was skipped"


def show(fw, run):
    ops = run["ops"]
    print("  %-6s %s" % (run["mode"], "  ".join(
        "%s %d rt %.1f KB %.3f s" % (op, ops[op]["round_trips"],
                                     (ops[op]["bytes_down"] + ops[op]["bytes_up"]) / 1000,
                                     ops[op]["seconds"]) for op in OPS if op in ops)),
          flush=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--velto", required=True, help="the velto CLI")
    ap.add_argument("--firmware-dir", required=True, help="test kernel build (demo firmware)")
    ap.add_argument("--bench-dir", help="benchmark firmware (bench-PORT-N.elf)")
    ap.add_argument("--out", required=True, help="JSON file of all figures")
    ap.add_argument("--gdb", default="gdb-multiarch", help="gdb for Arm (default gdb-multiarch)")
    ap.add_argument("--latency", type=float, default=0.001,
                    help="seconds the relay adds per round trip (default 0.001)")
    ap.add_argument("--bandwidth", type=float, default=1e6,
                    help="bytes per second the relay lets through (default 1e6)")
    ap.add_argument("--repeats", type=int, default=3, help="runs per firmware and mode (default 3)")
    ap.add_argument("--demo", default="cm4f-v42200,cm3-v42200,arm926-v38802",
                    help="demo firmware variants, comma-separated ('' for none)")
    ap.add_argument("--ports", default="cm4f,cm3,arm926",
                    help="ports of the benchmark firmware, comma-separated")
    ap.add_argument("--tasks", default="8,32,100", help="task counts of the benchmark firmware")
    ap.add_argument("--run-time", type=float, default=0.5,
                    help="seconds the firmware runs before it is paused")
    ap.add_argument("--interrupt-after", type=float, default=0.1,
                    help="seconds between -exec-continue and -exec-interrupt")
    ap.add_argument("--timeout", type=float, default=60,
                    help="seconds gdb may take for any one answer")
    ap.add_argument("--no-stack-use-check", dest="stack_use_check", action="store_false",
                    help="no extra proxy run with velto gdbserver --stack-use")
    ap.add_argument("--no-minimum", dest="minimum", action="store_false",
                    help="leave out the minimum a stop must carry")
    ap.add_argument("--baseline-velto",
                    help="a previous velto (with its plug-in beside it), measured as a third "
                         "mode beside direct and proxy, and for the local -thread-info time")
    ap.add_argument("--baseline-name", default="previous binary",
                    help="what the tables call --baseline-velto (e.g. its commit)")
    ap.add_argument("--local-tasks", default="100",
                    help="task counts whose local -thread-info time is measured ('' for none)")
    ap.add_argument("--local-repeats", type=int, default=3,
                    help="runs of each velto for the local -thread-info time (default 3)")
    ap.add_argument("--quick", action="store_true",
                    help="smoke run: Cortex-M4F, the demo and 8 and 100 tasks, one run of each mode")
    args = ap.parse_args()
    if args.quick:
        args.repeats, args.demo, args.ports, args.tasks = 1, "cm4f-v42200", "cm4f", "8,100"
    if args.repeats < 1 or args.latency < 0 or args.bandwidth <= 0:
        ap.error("--repeats must be at least 1, --latency at least 0, --bandwidth above 0")
    args.demo = [v for v in args.demo.split(",") if v]
    args.ports = [p for p in args.ports.split(",") if p]
    unknown = [p for p in args.ports if p not in MACHINES]
    if unknown:
        ap.error("unknown port %s (known: %s)" % (", ".join(unknown), ", ".join(MACHINES)))
    try:
        args.tasks = [int(n) for n in args.tasks.split(",") if n]
        args.local_tasks = [int(n) for n in args.local_tasks.split(",") if n]
    except ValueError:
        ap.error("--tasks takes task counts, e.g. 8,32,100")

    if not (os.path.isfile(args.velto) and os.access(args.velto, os.X_OK)):
        ap.error("--velto %s: no such program" % args.velto)
    if args.baseline_velto and not (os.path.isfile(args.baseline_velto) and
                                    os.access(args.baseline_velto, os.X_OK)):
        ap.error("--baseline-velto %s: no such program" % args.baseline_velto)
    if shutil.which(args.gdb) is None:
        ap.error("--gdb %s: not found" % args.gdb)
    if not os.path.isdir(args.firmware_dir):
        ap.error("--firmware-dir %s: no such directory" % args.firmware_dir)

    has_stack_use, stack_use_note = stack_use_option(args.velto)
    if args.stack_use_check and not has_stack_use:
        print("probe_link: " + stack_use_note, file=sys.stderr)
    started = time.monotonic()
    results, failed = [], 0
    modes = ("direct", "proxy") + (("previous",) if args.baseline_velto else ())
    for fw in firmware_list(args):
        print(fw["name"], flush=True)
        runs, errors = [], []
        for rep in range(args.repeats):
            # Each mode goes first in turn, so that drift affects them alike.
            turn = rep % len(modes)
            for mode in modes[turn:] + modes[:turn]:
                try:
                    run = run_once(args, fw, mode)
                    first = run_once(args, fw, mode, session=FIRST_STOP_SESSION)
                    run["ops"]["first_stop"] = first["ops"]["first_stop"]
                    runs.append(run)
                    show(fw, run)
                except (RuntimeError, OSError) as e:
                    errors.append("%s: %s" % (mode, e))
                    print("probe_link: %s %s: %s" % (fw["name"], mode, e), file=sys.stderr)
        entry = {k: fw[k] for k in ("name", "port", "tasks", "machine")}
        entry["runs"] = runs
        entry["median"] = {mode: medians([r for r in runs if r["mode"] == mode])
                           for mode in modes}
        if args.stack_use_check and has_stack_use:
            try:
                run = run_once(args, fw, "proxy --stack-use", ["--stack-use"])
                show(fw, run)
                entry["stack_use"] = run
            except (RuntimeError, OSError) as e:
                errors.append("proxy --stack-use: %s" % e)
                print("probe_link: %s --stack-use: %s" % (fw["name"], e), file=sys.stderr)
        if args.minimum:
            entry["minimum"] = stop_costs.minimum_of(args, fw)
        if fw["tasks"] in args.local_tasks and fw["name"].startswith("bench-"):
            entry["local_thread_info"] = stop_costs.local_thread_info(
                args, fw, run_once, args.baseline_velto)
            print("  local -thread-info: %s" % {k: v for k, v in
                                                entry["local_thread_info"].items()
                                                if k in ("direct", "current", "baseline")},
                  flush=True)
        entry["errors"] = errors
        failed += len(errors)
        results.append(entry)

    with open(args.out, "w") as f:
        json.dump({
            "description":
                "gdb-multiarch over MI, connected straight to a relay in front of QEMU's "
                "gdbstub (direct) or to `velto gdbserver` in front of that relay (proxy); the "
                "relay is the probe link and counts it. The target is paused after %g s of run "
                "time; each run is a fresh QEMU and gdb. %s runs take turns, %d of each per "
                "firmware; figures are medians." % (
                    args.run_time, "Direct, proxy and previous-binary" if args.baseline_velto
                    else "Direct and proxy", args.repeats),
            "previous": ({"name": args.baseline_name, "velto": args.baseline_velto}
                         if args.baseline_velto else None),
            "link": {"latency_s": args.latency, "bandwidth_bytes_per_s": args.bandwidth},
            "reference": REFERENCE,
            "profiles": [{"name": n, "latency_s": l, "bandwidth_bytes_per_s": b}
                         for n, l, b in stop_costs.PROFILES],
            "model": "round trips * latency + bytes down / bandwidth + bytes up / bandwidth",
            "operations": list(OPS),
            "stack_use_check": {"run": bool(args.stack_use_check and has_stack_use),
                                "note": stack_use_note if args.stack_use_check else "not asked"},
            "seconds": time.monotonic() - started,
            "firmware": results}, f, indent=2)
    print("probe_link: %d firmware in %.0f s, wrote %s" %
          (len(results), time.monotonic() - started, args.out))
    return 1 if failed or not results else 0


if __name__ == "__main__":
    sys.exit(main())
