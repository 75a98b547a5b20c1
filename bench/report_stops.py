# SPDX-License-Identifier: Apache-2.0
"""The section of docs/performance.md on the cost of a stop against what it
must carry at the least, on four probe links (from bench/probe_link.py's
JSON: its medians, "minimum" and "local_thread_info" per firmware)."""

STOP_OPS = ("connect", "first_stop", "stepi", "continue_interrupt", "ide_stop", "thread_info",
            "backtraces")
LABELS = {"connect": "connect", "first_stop": "first stop", "stepi": "stepi",
          "continue_interrupt": "continue + interrupt", "ide_stop": "IDE stop",
          "thread_info": "`-thread-info`", "backtraces": "`thread apply all bt`"}


def modelled(f, latency, bandwidth):
    return f["round_trips"] * latency + (f["bytes_down"] + f["bytes_up"]) / bandwidth


def minimum_down(fw, op):
    """The fewest bytes down an operation needs through the proxy: what gdb
    itself needs (the direct run's bytes down) and the fields of the task
    list (and of the frames for the IDE stop and -thread-info) on the wire;
    None where there is no such figure."""
    m, d = fw.get("minimum") or {}, fw["median"].get("direct", {})
    if "list" not in m or op not in d:
        return None
    frames = m["list_and_frames"]["down"] - m["list"]["down"]
    extra = {"stepi": m["list"]["down"], "continue_interrupt": m["list"]["down"],
             "first_stop": m["list_and_frames"]["down"],
             "ide_stop": m["list_and_frames"]["down"], "thread_info": frames}.get(op)
    return None if extra is None else d[op]["bytes_down"] + extra


def targets(results):
    """(target, [(firmware, measured text, reached)]) for the benchmark
    firmware."""
    profiles = {p["name"]: (p["latency_s"], p["bandwidth_bytes_per_s"])
                for p in results.get("profiles", [])}
    checks = {}

    def note(target, fw, text, reached):
        checks.setdefault(target, []).append((fw["name"], text, reached))

    for fw in results["firmware"]:
        d, p = fw["median"].get("direct", {}), fw["median"].get("proxy", {})
        if not fw["name"].startswith("bench-") or not all(
                op in d and op in p for op in STOP_OPS if op not in ("connect", "first_stop")):
            continue
        previous = fw["median"].get("previous", {})
        limits = {"stepi": (4, 12000, {n: 1.0 for n in profiles}),
                  "continue_interrupt": (4, 12000, {n: 1.0 if not n.startswith("0.1") else 1.5
                                                    for n in profiles}),
                  "ide_stop": (6, 25000, {"1 ms, 1 MB/s": 1.25, "4 ms, 200 KB/s": 1.5,
                                          "20 ms, 1 MB/s": 0.5})}
        for op, (trips, kb_at_100, model_limits) in limits.items():
            label = LABELS[op]
            got = p[op]["round_trips"]
            note(f"{label}: at most {trips} round trips", fw, f"{got:g}", got <= trips)
            least = minimum_down(fw, op)
            if least:
                r = p[op]["bytes_down"] / least
                note(f"{label}: bytes down at most 1.5 × the minimum", fw, f"{r:.2f}×", r <= 1.5)
            if fw["tasks"] == 100:
                down = p[op]["bytes_down"]
                note(f"{label}: at 100 tasks at most {kb_at_100 / 1000:g} KB down", fw,
                     f"{down / 1000:.1f} KB", down <= kb_at_100)
            for name, limit in model_limits.items():
                lat, bw = profiles[name]
                r = modelled(p[op], lat, bw) / modelled(d[op], lat, bw)
                note(f"{label}: modelled at most {limit:g} × direct at {name}", fw,
                     f"{r:.2f}×", r <= limit)
        if "ide_stop" in previous:
            worst = max((modelled(p["ide_stop"], *link) / modelled(previous["ide_stop"], *link),
                         name) for name, link in profiles.items())
            note("IDE stop: modelled at most 1 × the previous binary on every link", fw,
                 f"{worst[0]:.2f}× ({worst[1]})", worst[0] <= 1.0)
        if fw["tasks"] == 100 and "connect" in p:
            got = p["connect"]
            note("connect: at 100 tasks at most 35 round trips", fw, f"{got['round_trips']:g}",
                 got["round_trips"] <= 35)
            note("connect: at 100 tasks at most 48 KB down", fw,
                 f"{got['bytes_down'] / 1000:.1f} KB", got["bytes_down"] <= 48000)
        if fw["tasks"] == 100 and fw["port"] != "arm926":
            got = p["ide_stop"]
            lat, bw = profiles["1 ms, 1 MB/s"]
            r = modelled(got, lat, bw) / modelled(d["ide_stop"], lat, bw)
            for target, text, reached in (
                    ("at most 4 round trips", f"{got['round_trips']:g}", got["round_trips"] <= 4),
                    ("at most 18 KB down", f"{got['bytes_down'] / 1000:.1f} KB",
                     got["bytes_down"] <= 18000),
                    ("at most 3.5 KB up", f"{got['bytes_up'] / 1000:.1f} KB",
                     got["bytes_up"] <= 3500),
                    ("modelled at most 1.0 × direct at 1 ms, 1 MB/s", f"{r:.2f}×", r <= 1.0)):
                note(f"IDE stop: at 100 tasks on Cortex-M {target}", fw, text, reached)
        if fw["tasks"] == 100:
            got = p["backtraces"]["round_trips"]
            note("`thread apply all bt`: at 100 tasks at most 16 round trips", fw, f"{got:g}",
                 got <= 16)
            local = fw.get("local_thread_info", {})
            if "current" in local and "direct" in local:
                r = local["current"] / local["direct"]
                note("`-thread-info` at 100 tasks without link cost: at most 20 × gdb direct",
                     fw, f"{r:.1f}×", r <= 20)
            if "current" in local and "baseline" in local:
                r = local["current"] / local["baseline"]
                note("`-thread-info` at 100 tasks without link cost: at most 0.3 × the "
                     "previous binary", fw, f"{r:.2f}×", r <= 0.3)
    return checks


def section(results):
    out = ["### Every stop against its minimum, on four links\n"]
    if results is None or not results.get("firmware") or "profiles" not in results:
        out.append("Not measured in this run.\n")
        return out
    profiles = results["profiles"]
    out.append(
        "*Minimum*: the fewest bytes down that the operation needs through the proxy: what "
        "gdb itself needs (the direct run's bytes down) plus the fields of the task list on "
        "the wire (per task the link to the next task, state, priority, the name pointer "
        "and the name; the current-task and list-head pointers), for the IDE stops also the "
        "fields of the frames (each suspended task's saved stack pointer and its saved "
        "frame, sized by port and kind); in hex, with the framing of each packet, "
        "neighbouring fields sharing a packet wherever the bytes between them cost less "
        "than a packet's framing. The fields are found by a walk in gdb's Python straight "
        "against the paused target. The IDE stop is continue + interrupt followed by "
        "`-thread-info`, counted as one operation; in each session it comes after `thread "
        "apply all bt`, and gdb's own reads come with a stop's batch only once the two stops "
        "before both made them, so an IDE that stops again and again has them in the batch "
        "from its second stop on. The first stop is the same IDE stop right after "
        "connecting, in a session of its own; the connect has no minimum here. Modelled "
        "ratios are proxy ÷ direct on each link (round trips × latency + bytes / "
        "bandwidth).\n")
    names = [p["name"] for p in profiles]
    out.append("| firmware | tasks | operation | proxy: round trips / KB down | minimum KB down "
               "| proxy ÷ minimum | " + " | ".join(f"modelled ÷ direct, {n}" for n in names) +
               " |")
    out.append("|---|---:|---|---:|---:|---:|" + "---:|" * len(names))
    for fw in results["firmware"]:
        d, p = fw["median"].get("direct", {}), fw["median"].get("proxy", {})
        for op in STOP_OPS:
            if op not in d or op not in p:
                continue
            least = minimum_down(fw, op)
            ratios = []
            for prof in profiles:
                lat, bw = prof["latency_s"], prof["bandwidth_bytes_per_s"]
                ratios.append(f"{modelled(p[op], lat, bw) / modelled(d[op], lat, bw):.2f}×")
            out.append(
                f"| {fw['name']} | {fw['tasks']} | {LABELS[op]} | "
                f"{p[op]['round_trips']:g} / {p[op]['bytes_down'] / 1000:.1f} | "
                f"{least / 1000:.1f} | {p[op]['bytes_down'] / least:.2f}× | "
                if least else
                f"| {fw['name']} | {fw['tasks']} | {LABELS[op]} | "
                f"{p[op]['round_trips']:g} / {p[op]['bytes_down'] / 1000:.1f} | — | — | ")
            out[-1] += " | ".join(ratios) + " |"
    out.append("")

    local = [fw for fw in results["firmware"] if fw.get("local_thread_info")]
    out.append("### `-thread-info` without link cost\n")
    if not local:
        out.append("Not measured in this run.\n")
    else:
        out.append("`-thread-info` after a stop with no link cost (the relay in front of QEMU "
                   "adds nothing): gdb direct, this build as the proxy and the previous binary "
                   "(`--baseline-velto`) as the proxy, in runs that take turns; medians in "
                   "seconds of wall time.\n")
        out.append("| firmware | gdb direct s | this build s | previous binary s | "
                   "this ÷ direct | this ÷ previous |")
        out.append("|---|---:|---:|---:|---:|---:|")

        def cell(v, digits=3):
            return f"{v:.{digits}f}" if v is not None else "—"

        for fw in local:
            m = fw["local_thread_info"]
            cur, base, direct = m.get("current"), m.get("baseline"), m.get("direct")
            out.append(f"| {fw['name']} | {cell(direct, 4)} | {cell(cur)} | {cell(base)} | " +
                       (f"{cur / direct:.1f}×" if cur and direct else "—") + " | " +
                       (f"{cur / base:.2f}×" if cur and base else "—") + " |")
        out.append("")

    checks = targets(results)
    out.append("### Targets of a stop\n")
    if not checks:
        out.append("No benchmark firmware was measured in this run.\n")
        return out
    out.append("On the benchmark firmware of every port and task count measured; *figure*: "
               "the first firmware that misses the target, else the last one measured.\n")
    out.append("| target | reached on | figure |")
    out.append("|---|---:|---|")
    for target, rows in checks.items():
        reached = sum(1 for r in rows if r[2])
        worst = next((r for r in rows if not r[2]), rows[-1])
        out.append(f"| {target} | {reached} of {len(rows)} | {worst[1]} ({worst[0]}) |")
    out.append("")
    return out
