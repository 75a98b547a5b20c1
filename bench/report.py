#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes docs/performance.md from the benchmark results.

Usage: report.py OUT.md MACHINE.json PLUGIN.json [ROUNDTRIPS.json] [GDB.json]
                 [HOTSPOTS.tsv] [PROBE_LINK.json] [DUMP.json] [TOP_PAUSE.json]
                 [TRIAGE.json] [TRACE_HOOKS.json] [TRACE_HOST.json] [CAPTURE.json]
Missing optional inputs (or files that do not exist) leave their section out
with a note why.
"""
import json
import os
import sys

import report_stops
from capture_cost import capture_section
from doc_section import section
from trace_bench import section as trace_host_section
from trace_hooks import trace_hooks_section
from triage_bench import triage_section


def load(path):
    if not path or not os.path.exists(path) or os.path.getsize(path) == 0:
        return None
    with open(path) as f:
        return json.load(f)


# The probe link the modelled times stand for: latency per round trip and
# bandwidth (1 KB = 1000 bytes, 1 MB = 10^6 bytes throughout).
LINK_MS = 1.0
LINK_MBPS = 1.0
FRAMING_BYTES = 24


def link_seconds(round_trips, packets, bytes_read):
    """An 'm'-only exchange on the modelled link: hex replies, framing."""
    wire = 2 * bytes_read + FRAMING_BYTES * packets
    return round_trips * LINK_MS / 1000 + wire / (LINK_MBPS * 1e6)


def us(ns):
    v = ns / 1000
    return f"{v:.0f}" if v >= 100 else f"{v:.1f}" if v >= 1 else f"{v:.3f}"


def by_name(results):
    """Each benchmark by its name: the median of its repetitions where it
    was repeated, else its one run."""
    table = {}
    for b in results["benchmarks"]:
        if b.get("run_type", "iteration") == "iteration":
            table.setdefault(b["name"], b)
        elif b.get("aggregate_name") == "median":
            table[b["run_name"]] = b
    return table


def plugin_section(results):
    rows = by_name(results)
    out = []
    out.append("## In-process cost of the plug-in\n")
    out.append(
        "The plug-in runs against a lean host (`bench/image_host.*`) that serves "
        "target memory from one flat image and keeps the task window in a fixed "
        "table. Each task has a 4 KiB stack (3 KiB still holding the fill "
        "pattern), a 9-character name and a saved context frame.\n")
    out.append(
        "- *plug-in*: the whole call, host callbacks included.\n"
        "- *host*: the same callback sequence, recorded once and replayed "
        "without the plug-in: what the host itself costs.\n"
        "- *plug-in share*: plug-in − host.\n"
        "- *memcpy*: one `memcpy` of as many bytes as the call read, the "
        "machine's limit for touching those bytes.\n")
    for op, label, what in (
        (0, "Task-window update", "`RTOS_OnStateChange(0)`"),
        (1, "Full thread query",
         "`RTOS_GetNumThreads` after a refresh request, then `RTOS_GetThreadInfo` for every task"),
    ):
        out.append(f"### {label}: {what}\n")
        out.append("| tasks | bytes read | host calls | plug-in µs | host µs | "
                   "plug-in share µs | memcpy µs | share ÷ memcpy | plug-in ÷ memcpy |")
        out.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for tasks in (8, 32, 100):
            key = f"op:{op}/tasks:{tasks}"
            p = rows.get(f"BM_Plugin/{key}")
            h = rows.get(f"BM_HostReplay/{key}")
            m = rows.get(f"BM_Memcpy/{key}")
            if not (p and h and m):
                continue
            share = p["real_time"] - h["real_time"]
            out.append(
                f"| {tasks} | {int(p['bytes_read'])} | {int(p['host_calls'])} | "
                f"{us(p['real_time'])} | {us(h['real_time'])} | {us(share)} | "
                f"{us(m['real_time'])} | {share / m['real_time']:.1f}× | "
                f"{p['real_time'] / m['real_time']:.1f}× |")
        out.append("")
    upd = [(rows.get(f"BM_Plugin/op:0/tasks:{t}"), rows.get(f"BM_HostReplay/op:0/tasks:{t}"),
            rows.get(f"BM_Memcpy/op:0/tasks:{t}")) for t in (8, 32, 100)]
    upd = [u for u in upd if all(u)]
    if upd:
        ratios = [(p["real_time"] - h["real_time"]) / m["real_time"] for p, h, m in upd]
        out.append(f"The plug-in's own share of an update is {min(ratios):.0f}× to "
                   f"{max(ratios):.0f}× the memcpy of the bytes it reads; see *Where the time "
                   "goes* for what it spends the rest on.\n")
    out.append("### One register request per port\n")
    out.append("The registers a debugger asks for one task (core registers, and on "
               "Cortex-M4F with a floating-point frame also S0–S31 and FPSCR).\n")
    out.append("| port | registers | host reads | bytes read | µs | ns per register |")
    out.append("|---|---:|---:|---:|---:|---:|")
    for name, b in rows.items():
        if not name.startswith("BM_RegisterRequest/"):
            continue
        out.append(
            f"| {b.get('label', '')} | {int(b['registers'])} | {int(b['host_reads'])} | "
            f"{int(b['bytes_read'])} | {us(b['real_time'])} | "
            f"{b['real_time'] / b['registers']:.0f} |")
    out.append("")
    return out


def hotspot_section(path):
    if not path or not os.path.exists(path) or os.path.getsize(path) == 0:
        return []
    what = {
        "BM_Plugin/op:0/tasks:100": "task-window update, 100 tasks",
        "BM_Plugin/op:1/tasks:100": "full thread query, 100 tasks",
        "BM_RegisterRequest/port:2": "register request, Cortex-M4F",
    }
    groups = {}
    with open(path) as f:
        for line in f:
            parts = line.rstrip("\n").split("\t")
            if len(parts) == 3:
                groups.setdefault(parts[0], []).append((parts[1], parts[2]))
    out = ["### Where the time goes\n",
           "Share of the samples (perf, self time) of the top functions.\n",
           "| call | functions |", "|---|---|"]
    for key, rows in groups.items():
        cells = ", ".join(f"`{sym}` {pct}" for pct, sym in rows)
        out.append(f"| {what.get(key, key)} | {cells} |")
    out.append("")
    return out


@section("## Round trips over the GDB remote protocol", None, "no firmware or QEMU available")
def roundtrip_section(results, out):
    out.append(results.get("description", "") + "\n")
    out.append("Targets: cached 'm' packets at most 1.25 × the minimum, and at least 10 × "
               "fewer than uncached. The last column models a probe link (QEMU on loopback "
               "answers in tens of microseconds) as in *gdb per stop on a probe link*: round "
               f"trips × {LINK_MS:g} ms + bytes / {LINK_MBPS:g} MB/s, the bytes on the wire "
               "being two hex digits per byte read plus about "
               f"{FRAMING_BYTES} bytes of framing and acknowledgements per 'm' packet; the "
               "uncached figure counts each byte used once, so it is a lower bound.\n")
    out.append("| firmware | tasks | minimum 'm' | cached 'm' | cached ÷ minimum | "
               "cached round trips | uncached round trips | uncached ÷ cached 'm' | "
               "bytes used | bytes fetched (cached) | ms cached | ms uncached | "
               f"s modelled at {LINK_MS:g} ms and {LINK_MBPS:g} MB/s, cached / uncached |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in results["runs"]:
        cached = r["cached_memory_packets"]
        out.append(
            f"| {r['firmware']} | {r['tasks']} | {r['minimum']} | {cached} | "
            f"{cached / r['minimum']:.2f}× | {r['cached']} | {r['uncached']} | "
            f"{r['uncached'] / cached:.1f}× | {r['bytes_used']} | "
            f"{r['bytes_fetched_cached']} | {r['ms_cached']:.1f} | {r['ms_uncached']:.1f} | "
            f"{link_seconds(r['cached'], r['cached_memory_packets'], r['bytes_fetched_cached']):.2f}"
            f" / {link_seconds(r['uncached'], r['uncached_memory_packets'], r['bytes_used']):.2f}"
            " |")
    out.append("")
    runs = results["runs"]
    if runs:
        worst = max(r["cached_memory_packets"] / r["minimum"] for r in runs)
        least = min(r["uncached"] / r["cached_memory_packets"] for r in runs)
        out.append(f"Against the targets: cached ÷ minimum at most {worst:.2f}× "
                   f"({'met' if worst <= 1.25 else 'NOT met'}: ≤ 1.25×); uncached ÷ cached at "
                   f"least {least:.1f}× ({'met' if least >= 10 else 'NOT met'}: ≥ 10×).\n")


@section("## gdb through the thread-aware proxy", "runs", "proxy, firmware or gdb not available")
def gdb_section(results, out):
    out.append(results.get("description", "") + "\n")
    out.append("*gdb 'm' minimal*: the fewest 2 KiB 'm' packets that would cover the bytes "
               "gdb read in the two commands.\n")
    out.append("| firmware | threads | connect s | `info threads` s | `thread apply all bt` s | "
               "commands s | upstream round trips (connect) | gdb requests | gdb 'm' | "
               "gdb 'm' minimal | upstream round trips | upstream 'm' |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in results["runs"]:
        connect = r.get("phases", {}).get("connect", {}).get("upstream", {})
        out.append(f"| {r['firmware']} | {r['threads']} | {r.get('seconds_connect', 0):.3f} | "
                   f"{r['seconds_info_threads']:.3f} | {r['seconds_backtraces']:.3f} | "
                   f"{r['seconds']:.3f} | {connect.get('round_trips', '')} | "
                   f"{r['gdb_requests']} | {r['gdb_memory_packets']} | "
                   f"{r.get('gdb_minimal_memory_packets', '')} | {r['round_trips']} | "
                   f"{r['memory_packets']} |")
    out.append("")
    passed = [r for r in results["runs"] if r.get("gdb_memory_packets")]
    if passed:
        share = max(r["memory_packets"] / r["gdb_memory_packets"] for r in passed)
        out.append(f"Upstream 'm' packets per gdb 'm' request: at most {share:.2f}. gdb's own "
                   "memory reads (code for prologue analysis, stack words for unwinding) that "
                   "lie in the program's loadable segments come from the proxy's cache, which "
                   "the task list has mostly filled already and whose misses are fetched "
                   "widened no further than the segment; the rest are gdb's reads elsewhere "
                   "(return addresses that unwinding takes from unused stack, such as the "
                   "stack fill pattern, and exception return values), which are passed on as "
                   "they are, one by one, each time.\n")


@section("## gdb on a crash dump", "cpu_s", "firmware, QEMU or gdb not available")
def dump_section(results, out):
    out.append(f"`velto gdbserver` serving a dump of {results['firmware']} (its RAM sections "
               "as `dump binary memory` writes them, the registers as `info registers` prints "
               "them; the dump taken from QEMU): the CPU time (user + system, from /proc, in "
               "clock ticks) the server spends while gdb-multiarch runs `info threads` and "
               f"`thread apply all bt` ({results['threads']} threads, {results['frames']} "
               "frames), on a loopback port and on gdb's pipe (`target remote | velto "
               f"gdbserver --stdio ...`). Median of {results.get('runs', '?')} runs; the "
               "binaries and modes take turns in one run. What gdb shows (threads, names, "
               "every thread's registers and backtrace) is "
               + ("the same for every binary" if results["same_output"] else "NOT the same")
               + ". gdb sends thousands of packets for the two commands, nearly all 'm' reads "
               "of code it reads again for every thread; what the server spends is mostly the "
               "kernel's, for one receive, one send (the acknowledgement goes with the reply) "
               "and one wake-up per packet.\n")
    names = list(results["cpu_s"]["port"].keys())
    out.append("| binary | port: CPU s | --stdio: CPU s |")
    out.append("|---|---:|---:|")
    for name in names:
        out.append(f"| {name} | {results['cpu_s']['port'][name]:.2f} | "
                   f"{results['cpu_s']['stdio'][name]:.2f} |")
    out.append("")


OP_LABELS = {
    "connect": "connect (`target remote`)",
    "first_stop": "first stop (IDE stop after connecting)",
    "stepi": "stepi",
    "continue_interrupt": "continue + interrupt",
    "thread_info": "`-thread-info` (info threads)",
    "backtraces": "`thread apply all bt`",
    "ide_stop": "IDE stop (a later one)",
}


def kb(n):
    return f"{n / 1000:.1f}"


def ratio(proxy, direct):
    if direct == 0:
        return "—" if proxy else "1.00×"
    return f"{proxy / direct:.2f}×"


def link_model(f, latency_s, bandwidth):
    """The model's time of one operation's figures."""
    return f["round_trips"] * latency_s + (f["bytes_down"] + f["bytes_up"]) / bandwidth


def probe_link_targets(results, ref_latency, ref_bandwidth):
    """The targets for the proxy with 100 tasks (and the modelled stepi with
    8 and 100): (firmware, target, measured, reached)."""
    rows = []
    for fw in results["firmware"]:
        d, p = fw["median"].get("direct", {}), fw["median"].get("proxy", {})
        if not all(op in d and op in p for op in ("stepi", "continue_interrupt",
                                                   "thread_info", "backtraces")):
            continue
        name = fw["name"]
        if fw["tasks"] == 100 and name.startswith("bench-"):
            for op in ("stepi", "continue_interrupt"):
                label = OP_LABELS[op]
                limit = 1.25 * d[op]["round_trips"] + 2
                got = p[op]["round_trips"]
                rows.append((name, f"{label}: round trips ≤ 1.25 × direct + 2 = {limit:g}",
                             f"{got:g}", got <= limit))
                db = d[op]["bytes_down"] + d[op]["bytes_up"]
                pb = p[op]["bytes_down"] + p[op]["bytes_up"]
                limit = 1.25 * db + 4000
                rows.append((name, f"{label}: bytes ≤ 1.25 × direct + 4 KB = {kb(limit)} KB",
                             f"{kb(pb)} KB", pb <= limit))
            got = p["thread_info"]["round_trips"]
            rows.append((name, "`-thread-info` after a stop: at most 12 round trips",
                         f"{got:g}", got <= 12))
            limit = d["backtraces"]["round_trips"] + 12
            got = p["backtraces"]["round_trips"]
            rows.append((name, f"`thread apply all bt`: round trips ≤ direct + 12 = {limit:g}",
                         f"{got:g}", got <= limit))
        if fw["tasks"] in (8, 100) and name.startswith("bench-"):
            md = link_model(d["stepi"], ref_latency, ref_bandwidth)
            mp = link_model(p["stepi"], ref_latency, ref_bandwidth)
            rows.append((name, f"stepi modelled: proxy ≤ 1.3 × direct = {1.3 * md:.3f} s",
                         f"{mp:.3f} s ({mp / md:.2f}×)", mp <= 1.3 * md))
    return rows


@section("## gdb per stop on a probe link: direct and through the proxy",
         "firmware", "proxy, firmware, QEMU or gdb not available")
def probe_link_section(results, out):
    ref = results["reference"]
    lat, bw = ref["latency_s"], ref["bandwidth_bytes_per_s"]
    link = results["link"]
    out.append(results.get("description", "") + f" This part took {results['seconds']:.0f} s; "
               "on its own it runs as `python3 bench/probe_link.py --velto build/bench/cli/velto "
               "--firmware-dir build/bench/firmware --bench-dir build/bench/bench/firmware-out "
               "--out probe_link.json`" +
               (" with `--baseline-velto` naming the previous binary" if results.get("previous")
                else "") +
               " (`--quick` for a smoke run, `--help` for the link's latency and bandwidth and "
               "the firmware set); `bench/report.sh` takes the previous binary from "
               "`BASELINE_VELTO`.\n")
    previous = (results.get("previous") or {}).get("name")
    modes = ("direct", "proxy") + (("previous",) if previous else ())
    out.append(
        "Operations, one after another in each gdb session and each counted on its own on "
        "the probe link: connect (`-target-select remote` up to its prompt; gdb asks for the "
        "thread list within it), the first stop (continue + interrupt, then `-thread-info` at "
        "the stop, as an IDE that shows threads has it right after connecting), stepi "
        "(`-exec-step-instruction` up to the stop), continue + interrupt (`-exec-continue`, "
        "`-exec-interrupt` a moment later, up to the stop; the time the target ran is left "
        "out), `-thread-info` (what an IDE asks at each stop: every thread with its frame and "
        "extra info; gdb's `info threads`), `thread apply all bt` and a later IDE stop (as the "
        "first stop, once the stops before it have been made). A round trip is a run "
        "of requests without a reply in between; an interrupt starts one. *Down* is from "
        "the target's server to its client, *up* the other way." +
        (f" *Previous* is the previous binary ({previous}) as the proxy, in the same turns."
         if previous else "") + "\n")
    out.append(
        f"**Model.** time = round trips × latency + bytes down / bandwidth + bytes up / "
        f"bandwidth. The *modelled* columns take {lat * 1000:g} ms and "
        f"{bw / 1e6:g} MB/s (1 KB = 1000 bytes, 1 MB = 10^6 bytes); the *wall* columns were "
        f"measured with the relay itself at {link['latency_s'] * 1000:g} ms per round trip "
        f"and {link['bandwidth_bytes_per_s'] / 1e6:g} MB/s, so they add what gdb, the proxy "
        "and QEMU take themselves. Ratios are proxy ÷ direct" +
        (" and proxy ÷ previous" if previous else "") + ".\n")
    names = " / ".join(modes)
    out.append("| firmware | tasks | operation | " +
               " | ".join(f"{m}: round trips / KB down / KB up" for m in modes) +
               " | round trips proxy ÷ direct | bytes proxy ÷ direct | "
               f"modelled s {names} | modelled proxy ÷ direct | " +
               ("modelled proxy ÷ previous | " if previous else "") + f"wall s {names} |")
    out.append("|---|---:|---|" + "---:|" * (len(modes) + 5 + bool(previous)))
    for fw in results["firmware"]:
        medians = [fw["median"].get(m, {}) for m in modes]
        for op in results["operations"]:
            if any(op not in m for m in medians):
                continue
            f = [m[op] for m in medians]
            t = [link_model(x, lat, bw) for x in f]
            a, b = f[0], f[1]
            out.append(
                f"| {fw['name']} | {fw['tasks']} | {OP_LABELS.get(op, op)} | " +
                " | ".join(f"{x['round_trips']:g} / {kb(x['bytes_down'])} / {kb(x['bytes_up'])}"
                           for x in f) + " | "
                f"{ratio(b['round_trips'], a['round_trips'])} | "
                f"{ratio(b['bytes_down'] + b['bytes_up'], a['bytes_down'] + a['bytes_up'])} | " +
                " / ".join(f"{x:.3f}" for x in t) + f" | {ratio(t[1], t[0])} | " +
                (f"{ratio(t[1], t[2])} | " if previous else "") +
                " / ".join(f"{x['seconds']:.3f}" for x in f) + " |")
    out.append("")
    out.append("What gdb saw (medians): threads in `-thread-info` and frames in `thread apply "
               f"all bt`, {names}.\n")
    out.append("| firmware | threads | frames |")
    out.append("|---|---:|---:|")
    for fw in results["firmware"]:
        medians = [fw["median"].get(m, {}) for m in modes]
        seen = all(k in m for m in medians for k in ("threads", "frames"))
        out.append(f"| {fw['name']} | " +
                   " | ".join(" / ".join(f"{m[k]:g}" for m in medians)
                              for k in ("threads", "frames")) + " |"
                   if seen else f"| {fw['name']} | — | — |")
    out.append("")

    out.append("### A stop as an IDE sees it\n")
    out.append("An IDE that shows threads asks `-thread-info` at each stop, so what the user "
               "waits for is the stop and that command together (continue + interrupt, then "
               "`-thread-info`), modelled: the first stop after connecting, a later one, and "
               "the two commands counted apart (continue + interrupt and `-thread-info` as "
               f"measured on their own), {names}.\n")
    cols = (("first_stop", "first stop"), ("ide_stop", "later stop"))
    out.append("| firmware | tasks | " +
               " | ".join(f"{label} s | {label} proxy ÷ direct" for _, label in cols) +
               " | counted apart s | counted apart proxy ÷ direct |")
    out.append("|---|---:|" + "---:|" * (2 * len(cols) + 2))
    for fw in results["firmware"]:
        medians = [fw["median"].get(m, {}) for m in modes]
        cells = []
        for group in [(op,) for op, _ in cols] + [("continue_interrupt", "thread_info")]:
            if not all(op in m for m in medians for op in group):
                cells.append("— | —")
                continue
            t = [sum(link_model(m[op], lat, bw) for op in group) for m in medians]
            cells.append(" / ".join(f"{x:.3f}" for x in t) + f" | {ratio(t[1], t[0])}")
        out.append(f"| {fw['name']} | {fw['tasks']} | " + " | ".join(cells) + " |")
    out.append("")

    rows = probe_link_targets(results, lat, bw)
    out.append("### Earlier targets\n")
    if rows:
        out.append("The targets set before those of *Targets of a stop* below, counted on "
                   "the probe link; *bytes* are down and up together. "
                   "`-thread-info` is counted on its own after the stop: what the proxy "
                   "already read at the stop shows in the stop's figures, not there.\n")
        out.append("| firmware | target | measured | reached |")
        out.append("|---|---|---:|---|")
        for name, target, got, reached in rows:
            out.append(f"| {name} | {target} | {got} | {'reached' if reached else 'NOT reached'} |")
        out.append("")
        missed = sum(1 for r in rows if not r[3])
        out.append(f"{len(rows) - missed} of {len(rows)} reached.\n")
        out.append("Where the bytes of a stop miss their target: gdb updates its thread list "
                   "at every stop (`qXfer:threads:read` after each stepi), and a true list "
                   "needs a walk of every task structure and name at that stop; with 100 "
                   "tasks that is about 12 KB of memory, twice that in hex on the link. The "
                   "proxy reads nothing else at a stop but the running task, and keeps stack "
                   "use and the tasks' frames off that path.\n")
    else:
        out.append("No benchmark firmware with 8 or 100 tasks was measured in this run.\n")

    out.append("### Stack use in the extra-info text\n")
    check = results.get("stack_use_check", {})
    with_option = [fw for fw in results["firmware"] if fw.get("stack_use")]
    if not with_option:
        out.append(f"Not measured: {check.get('note') or 'no run with --stack-use'}.\n")
    else:
        out.append("`-thread-info` after a stop through `velto gdbserver` by default and with "
                   "`--stack-use` (one run with the option per firmware).\n")
        out.append("| firmware | default: round trips / KB | default shows stack use | "
                   "`--stack-use`: round trips / KB | `--stack-use` shows stack use | "
                   "modelled s default / `--stack-use` |")
        out.append("|---|---:|---|---:|---|---:|")
        for fw in with_option:
            p = fw["median"].get("proxy", {}).get("thread_info")
            s = fw["stack_use"]["ops"]["thread_info"]
            shown = [r.get("stack_use_shown") for r in fw["runs"] if r["mode"] == "proxy"]
            if p is None:
                continue
            out.append(
                f"| {fw['name']} | {p['round_trips']:g} / {kb(p['bytes_down'] + p['bytes_up'])} | "
                f"{'yes' if any(shown) else 'no'} | "
                f"{s['round_trips']} / {kb(s['bytes_down'] + s['bytes_up'])} | "
                f"{'yes' if fw['stack_use'].get('stack_use_shown') else 'no'} | "
                f"{link_model(p, lat, bw):.3f} / "
                f"{link_model(s, lat, bw):.3f} |")
        out.append("")
    failed = [(fw["name"], e) for fw in results["firmware"] for e in fw.get("errors", [])]
    if failed:
        out.append("Runs that failed (left out of the medians):\n")
        for name, e in failed:
            out.append(f"- {name}: {e.splitlines()[0][:200]}")
        out.append("")


@section("## velto top: the pause per refresh on a probe link",
         "firmware", "benchmark firmware or QEMU not available")
def top_pause_section(results, out):
    """velto top's pause per refresh on the probe link (bench/top_pause.py)."""
    out.append(
        results.get("description", "") + f". This part took {results['seconds']:.0f} s; on its "
        "own it runs as `python3 bench/top_pause.py --velto build/bench/cli/velto --bench-dir "
        "build/bench/bench/firmware-out --out top_pause.json`.\n")
    out.append(
        "Per refresh on an all-stop server velto top sends the interrupt, one pipelined batch "
        "(the kernel's globals, every task record, the names in RAM checked by their bytes, the "
        "16 bytes below each stack's high-water mark) and the resume; the relay counts a round "
        "trip for each. *Modelled* is round trips × latency + bytes / bandwidth, the house's "
        "model, for the four link profiles; *measured* is velto top's own `paused_ms` (halt to "
        "resume, median) with the relay pacing the link to the profile (Cortex-M4F firmware). "
        "*First refreshes*: the connection, the first walk of the list and the first scans of "
        "the stacks, which are spread over the first refreshes so that none halts long.\n")
    profiles = [p["name"] for p in results["firmware"][0]["profiles"]]
    out.append("| firmware | tasks | round trips | KB | halted ms, loopback | "
               + " | ".join(f"{p}: modelled / measured ms" for p in profiles)
               + " | first refreshes: count, most halted ms |")
    out.append("|---|---:|---:|---:|---:|" + "---:|" * len(profiles) + "---:|")
    for fw in results["firmware"]:
        lb = fw["loopback"]
        cells = []
        for p in fw["profiles"]:
            measured = p.get("measured_paused_ms")
            cells.append(f"{p['modelled_ms']:.1f} / " +
                         (f"{measured:.1f}" if measured is not None else "—"))
        first = lb["first_refreshes"]
        out.append(f"| {fw['name']} | {fw['tasks']} | {lb['counts']['round_trips']:g} | "
                   f"{kb(lb['counts']['bytes'])} | {lb['paused_ms']:.2f} | " + " | ".join(cells) +
                   f" | {first['count']}, {first['paused_ms_max']:.1f} |")
    out.append("")
    trips = sorted({fw["loopback"]["counts"]["round_trips"] for fw in results["firmware"]})
    by_tasks = sorted(results["firmware"], key=lambda fw: fw["tasks"])
    few, many = by_tasks[0], by_tasks[-1]
    per_task = ((many["loopback"]["counts"]["bytes"] - few["loopback"]["counts"]["bytes"]) /
                (many["tasks"] - few["tasks"]) if many["tasks"] > few["tasks"] else None)
    out.append(
        (f"The round trips stay at {trips[0]:g} per refresh whatever the number of tasks"
         if len(trips) == 1 else
         f"The round trips per refresh range from {trips[0]:g} to {trips[-1]:g}") +
        "; the bytes grow with the tasks" +
        (f" (about {per_task:.0f} bytes on the wire per task: its record and the words below "
         "its stack's mark, in hex, and their framing)" if per_task else "") +
        ", so that on the slow links the bandwidth term decides the pause. The share of the "
        "time the target runs is measured by the live test "
        "`TopLive.TargetRunsAlmostAllTheTimeAtFiveRefreshesASecond` against the kernel's own "
        "ticks.\n")


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    out_path, machine_path, plugin_path = sys.argv[1:4]
    roundtrips = load(sys.argv[4]) if len(sys.argv) > 4 else None
    gdb = load(sys.argv[5]) if len(sys.argv) > 5 else None
    hotspots = sys.argv[6] if len(sys.argv) > 6 else None
    probe_link = load(sys.argv[7]) if len(sys.argv) > 7 else None
    dump = load(sys.argv[8]) if len(sys.argv) > 8 else None
    top_pause = load(sys.argv[9]) if len(sys.argv) > 9 else None
    triage = load(sys.argv[10]) if len(sys.argv) > 10 else None
    trace_hooks = load(sys.argv[11]) if len(sys.argv) > 11 else None
    trace_host = load(sys.argv[12]) if len(sys.argv) > 12 else None
    capture = load(sys.argv[13]) if len(sys.argv) > 13 else None
    machine = load(machine_path)
    plugin = load(plugin_path)

    out = ["# Performance\n",
           "Generated by `bench/report.sh`; do not edit by hand.\n",
           "## Machine\n",
           "| | |", "|---|---|"]
    for key in ("date", "cpu", "cores", "os", "kernel", "compiler", "build"):
        out.append(f"| {key} | {machine.get(key, '?')} |")
    if machine.get("load"):
        # The machine is shared: its load over the run, as the parts found it.
        loads = [p["load"] for p in machine["load"]]
        out.append(f"| load average | {min(loads):.0f} to {max(loads):.0f} over the run "
                   f"({machine.get('seconds', 0) / 60:.0f} minutes) |")
    out.append("")
    out.extend(plugin_section(plugin))
    out.extend(hotspot_section(hotspots))
    out.extend(roundtrip_section(roundtrips))
    out.extend(gdb_section(gdb))
    out.extend(dump_section(dump))
    out.extend(probe_link_section(probe_link))
    out.extend(report_stops.section(probe_link))
    out.extend(top_pause_section(top_pause))
    out.extend(triage_section(triage))
    out.extend(trace_hooks_section(trace_hooks))
    out.extend(trace_host_section(trace_host))
    out.extend(capture_section(capture))
    with open(out_path, "w") as f:
        f.write("\n".join(out).rstrip() + "\n")


if __name__ == "__main__":
    main()
