#!/usr/bin/env python3
"""Writes docs/performance.md from the benchmark results.

Usage: report.py OUT.md MACHINE.json PLUGIN.json [ROUNDTRIPS.json] [GDB.json]
                 [HOTSPOTS.tsv]
Missing optional inputs (or files that do not exist) leave their section out
with a note why.
"""
import json
import os
import sys


def load(path):
    if not path or not os.path.exists(path) or os.path.getsize(path) == 0:
        return None
    with open(path) as f:
        return json.load(f)


def us(ns):
    v = ns / 1000
    return f"{v:.0f}" if v >= 100 else f"{v:.1f}" if v >= 1 else f"{v:.3f}"


def by_name(results):
    table = {}
    for b in results["benchmarks"]:
        if b.get("run_type", "iteration") != "iteration":
            continue
        table[b["name"]] = b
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


def roundtrip_section(results):
    out = ["## Round trips over the GDB remote protocol\n"]
    if results is None:
        out.append("Not measured in this run (no firmware or QEMU available).\n")
        return out
    out.append(results.get("description", "") + "\n")
    out.append("Targets: cached 'm' packets at most 1.25 × the minimum, and at least 10 × "
               "fewer than uncached. The last column estimates a probe link on which every "
               "round trip costs 1 ms (QEMU on loopback answers in tens of microseconds).\n")
    out.append("| firmware | tasks | minimum 'm' | cached 'm' | cached ÷ minimum | "
               "cached round trips | uncached round trips | uncached ÷ cached 'm' | "
               "bytes used | bytes fetched (cached) | ms cached | ms uncached | "
               "s at 1 ms per round trip, cached / uncached |")
    out.append("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in results["runs"]:
        cached = r["cached_memory_packets"]
        out.append(
            f"| {r['firmware']} | {r['tasks']} | {r['minimum']} | {cached} | "
            f"{cached / r['minimum']:.2f}× | {r['cached']} | {r['uncached']} | "
            f"{r['uncached'] / cached:.1f}× | {r['bytes_used']} | "
            f"{r['bytes_fetched_cached']} | {r['ms_cached']:.1f} | {r['ms_uncached']:.1f} | "
            f"{r['cached'] / 1000:.2f} / {r['uncached'] / 1000:.2f} |")
    out.append("")
    runs = results["runs"]
    if runs:
        worst = max(r["cached_memory_packets"] / r["minimum"] for r in runs)
        least = min(r["uncached"] / r["cached_memory_packets"] for r in runs)
        out.append(f"Against the targets: cached ÷ minimum at most {worst:.2f}× "
                   f"({'met' if worst <= 1.25 else 'NOT met'}: ≤ 1.25×); uncached ÷ cached at "
                   f"least {least:.1f}× ({'met' if least >= 10 else 'NOT met'}: ≥ 10×).\n")
    return out


def gdb_section(results):
    out = ["## gdb through the thread-aware proxy\n"]
    if results is None or not results.get("runs"):
        out.append("Not measured in this run (proxy, firmware or gdb not available).\n")
        return out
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
    return out


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    out_path, machine_path, plugin_path = sys.argv[1:4]
    roundtrips = load(sys.argv[4]) if len(sys.argv) > 4 else None
    gdb = load(sys.argv[5]) if len(sys.argv) > 5 else None
    hotspots = sys.argv[6] if len(sys.argv) > 6 else None
    machine = load(machine_path)
    plugin = load(plugin_path)

    out = ["# Performance\n",
           "Generated by `bench/report.sh`; do not edit by hand.\n",
           "## Machine\n",
           "| | |", "|---|---|"]
    for key in ("date", "cpu", "cores", "os", "kernel", "compiler", "build"):
        out.append(f"| {key} | {machine.get(key, '?')} |")
    out.append("")
    out.extend(plugin_section(plugin))
    out.extend(hotspot_section(hotspots))
    out.extend(roundtrip_section(roundtrips))
    out.extend(gdb_section(gdb))
    with open(out_path, "w") as f:
        f.write("\n".join(out).rstrip() + "\n")


if __name__ == "__main__":
    main()
