#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""velto triage on many dumps: dumps per second per core and peak memory.

    triage_bench.py --velto VELTO --cores CORES.JSON [--variant V] [--count N]
                    [--jobs J] [--baseline-velto VELTO [--baseline-name NAME]]
                    [--out RESULT.JSON]

Makes N dumps (default 10,000) from the crash capture's cores of one
firmware variant (triage_dumps.py bench: the fault scenarios x five tasks x
two builds, small RAM), then times velto triage --json over them with one
worker and with J workers, and over a tenth of them with one worker, each
measured by GNU time (/usr/bin/time, Debian package time): wall time and
the peak resident memory of the largest of velto and its workers; with
--baseline-velto that velto (the previous binary) right beside each run, the
two taking turns to go first. The figures are ratios of one run on one
machine, not limits. triage_section() gives the Markdown
section of docs/performance.md (bench/report.py).
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

from doc_section import section

HERE = os.path.dirname(os.path.abspath(__file__))

# GNU time (Debian package time) measures velto: its wall time and the peak
# RSS of the largest process of its tree (velto or a worker it reaped). A
# Python parent would not do: a child forked from it keeps the
# interpreter's peak across exec.
TIME = "/usr/bin/time"


def offset(gdb, elf, expression):
    out = subprocess.run([gdb, "-batch", "-ex", "print/d (int)" + expression, elf],
                         capture_output=True, text=True, timeout=60).stdout
    return int(out.rsplit("=", 1)[1])


def measure(velto, elf_dir, folder, jobs, output):
    dumps = os.listdir(folder)
    figures = output + ".time"
    cmd = [TIME, "-f", "%e %M %U %S", "-o", figures, velto, "triage", "--elf-dir", elf_dir, "--json",
           "--jobs", str(jobs), folder]
    with open(output, "w") as out:
        subprocess.run(cmd, stdout=out, check=True)
    seconds, rss, user, system = open(figures).read().split()[-4:]
    cpu = float(user) + float(system)
    groups = json.loads(open(output).read().splitlines()[-1])
    seconds = float(seconds)
    return {"dumps": len(dumps), "jobs": jobs, "seconds": round(seconds, 3),
            "dumps_per_second": round(len(dumps) / seconds, 1),
            "dumps_per_second_per_core": round(len(dumps) / seconds / jobs, 1),
            "cpu_seconds": round(cpu, 2), "dumps_per_cpu_second": round(len(dumps) / cpu, 1),
            "peak_rss_kib": int(rss), "groups": len(groups["groups"]),
            "errors": groups["errors"]}


def triage_targets(runs):
    """The targets with their figures, on the largest run of each number of
    workers: at least 1,000 dumps per CPU second with one worker and with
    several, at most 6 MB (10^6 bytes) peak at 10,000 dumps."""
    out = ["Targets, each on the largest run with that many workers:\n",
           "| target | figure | reached |", "|---|---:|---|"]
    for jobs in sorted({r["jobs"] for r in runs}):
        rate = max((r for r in runs if r["jobs"] == jobs),
                   key=lambda r: r["dumps"])["dumps_per_cpu_second"]
        out.append(f"| at least 1,000 dumps per CPU second with {jobs} "
                   f"worker{'s' if jobs > 1 else ''} | {rate:,.0f} | "
                   f"{'yes' if rate >= 1000 else 'no'} |")
    large = [r for r in runs if r["dumps"] >= 10000]
    if large:
        peak = max(r["peak_rss_kib"] for r in large) * 1024
        out.append(f"| peak memory at most 6 MB at {large[0]['dumps']:,} dumps | "
                   f"{peak / 1e6:.2f} MB | {'yes' if peak <= 6e6 else 'no'} |")
    out.append("")
    return out


@section("## velto triage on many dumps", "runs", "no crash capture cores")
def triage_section(results, out):
    out.append(f"`bench/triage_bench.py`: {results['count']:,} dumps of the {results['variant']} "
               f"firmware ({results['scenarios']} fault scenarios x {results['tasks']} tasks x 2 "
               f"builds, {results['dump_bytes']:,} bytes each), made by patching the crash "
               "capture's cores (bench/triage_dumps.py), triaged with `velto triage --json`. "
               "Peak memory is the largest process of the run (velto or one of its workers).\n")
    out.append("*dumps per CPU second*: the dumps over the CPU time (user and system) of velto "
               "and its workers, a figure per core that a loaded machine spoils less than the "
               "wall time.\n")
    previous = results.get("previous_runs")
    if previous:
        out.append(f"*{results['previous']}*: the previous binary on the same dumps, right "
                   "beside each run of this one.\n")
    out.append("| dumps | workers | seconds | dumps/s | dumps/s per core | CPU s | dumps per CPU "
               "second | peak RSS KiB | groups | errors |" +
               (f" {results['previous']}: dumps per CPU second / peak RSS KiB | "
                "dumps per CPU second, this ÷ previous |" if previous else ""))
    out.append("|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|" +
               ("---:|---:|" if previous else ""))
    for i, r in enumerate(results["runs"]):
        line = (f"| {r['dumps']:,} | {r['jobs']} | {r['seconds']:.2f} | "
                f"{r['dumps_per_second']:.0f} | {r['dumps_per_second_per_core']:.0f} | "
                f"{r['cpu_seconds']:.2f} | {r['dumps_per_cpu_second']:.0f} | "
                f"{r['peak_rss_kib']:,} | {r['groups']} | {r['errors']} |")
        if previous:
            p = previous[i]
            line += (f" {p['dumps_per_cpu_second']:.0f} / {p['peak_rss_kib']:,} | "
                     f"{r['dumps_per_cpu_second'] / p['dumps_per_cpu_second']:.2f}× |")
        out.append(line)
    out.append("")
    small, large = results["runs"][0], results["runs"][1]
    grown = (large["peak_rss_kib"] - small["peak_rss_kib"]) * 1024 / max(
        1, large["dumps"] - small["dumps"])
    out.append(f"Ten times the dumps with one worker: peak memory x"
               f"{large['peak_rss_kib'] / small['peak_rss_kib']:.2f} ({grown:.0f} bytes more "
               f"per dump), time x{large['seconds'] / small['seconds']:.1f}. The grouping keeps "
               "per group only its counts and one example, each worker holds one dump at a "
               "time, and the dumps are walked one at a time with only a few paths per worker "
               "under way: memory does not grow with the number of dumps.\n")
    out.extend(triage_targets(results["runs"]))
    rates = [r["dumps_per_cpu_second"] for r in results["runs"]]
    load = results.get("load")
    out.append("One run" + (f", at a load average of {load[0]:.0f} to {load[1]:.0f} on the "
                            f"machine's {results.get('cores', '?')} cores" if load else "") +
               ". The wall-time figures per core are spoiled by the load; the dumps per CPU "
               f"second ({min(rates):.0f} to {max(rates):.0f}) are the steadier measure of one "
               "core's rate.\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velto", required=True)
    if not os.access(TIME, os.X_OK):
        raise SystemExit("triage_bench.py: needs GNU time (%s, Debian package time)" % TIME)
    ap.add_argument("--cores", required=True)
    ap.add_argument("--variant", default="cm3-v42200")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--baseline-velto", help="the previous velto, measured beside this one")
    ap.add_argument("--baseline-name", default="previous binary")
    ap.add_argument("--out")
    args = ap.parse_args()
    listing = json.load(open(args.cores))
    runs = [c for c in listing["cores"] if c["variant"] == args.variant and c.get("core")]
    if not runs:
        raise SystemExit("triage_bench.py: no cores of %s in %s" % (args.variant, args.cores))
    elf = os.path.join(os.path.dirname(os.path.abspath(args.cores)), runs[0]["elf"])
    scratch = tempfile.mkdtemp(prefix="triage_bench.", dir="/var/tmp")
    try:
        subprocess.run([sys.executable, os.path.join(HERE, "triage_dumps.py"), "bench",
                        "--cores", args.cores, "--variant", args.variant, "--out", scratch,
                        "--count", str(args.count), "--nm", args.nm,
                        "--name-offset", str(offset(args.gdb, elf, "&((OS_TASK*)0)->Name")),
                        "--time-offset", str(offset(args.gdb, elf, "&OS_Global.Time") -
                                             offset(args.gdb, elf, "&OS_Global"))],
                       check=True, stdout=subprocess.DEVNULL)
        dump_dir = os.path.join(scratch, "dumps")
        dumps = sorted(os.path.join(dump_dir, d) for d in os.listdir(dump_dir))
        # A tenth of them in a folder of their own (linked, not copied).
        tenth = os.path.join(scratch, "tenth")
        os.makedirs(tenth)
        for path in dumps[:len(dumps) // 10]:
            os.link(path, os.path.join(tenth, os.path.basename(path)))
        elf_dir = os.path.join(scratch, "elf")
        output = os.path.join(scratch, "out.jsonl")
        results = {"variant": args.variant, "count": len(dumps), "scenarios": len(runs),
                   "tasks": 5, "dump_bytes": os.path.getsize(dumps[0]), "runs": []}
        load = [os.getloadavg()[0]]
        binaries = [("runs", args.velto)] + (
            [("previous_runs", args.baseline_velto)] if args.baseline_velto else [])
        if args.baseline_velto:
            results["previous"] = args.baseline_name
            results["previous_runs"] = []
        for turn, (part, jobs) in enumerate(((tenth, 1), (dump_dir, 1), (dump_dir, args.jobs))):
            for key, velto in binaries[turn % 2:] + binaries[:turn % 2]:
                results[key].append(measure(velto, elf_dir, part, jobs, output))
            load.append(os.getloadavg()[0])
        results["load"] = [min(load), max(load)]
        results["cores"] = os.cpu_count()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)
    print("\n".join(triage_section(results)))


if __name__ == "__main__":
    main()
