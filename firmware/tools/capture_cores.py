#!/usr/bin/env python3
"""Runs the demo's faults under QEMU and collects the core files the crash
capture writes through semihosting.

    capture_cores.py --firmware-dir BUILD/firmware --out BUILD/firmware/cores
                     [--qemu qemu-system-arm] [--jobs N] VARIANT...

For every variant and every fault its CPU can raise (faults.FAULTS), QEMU
boots the variant's ELF with the fault selected (QEMU's loader device writes
DemoFaultSelect) and semihosting on, in the folder OUT/VARIANT, where the
core appears as FAULT.core. All runs go in parallel, each bounded by
--seconds. Writes OUT/cores.json (see firmware/README.md): per run the
variant, the fault, whether the CPU raised it, the core's path and what the
core must show. Exit status 0 when every run ended as expected (a core,
or no core where QEMU is known not to raise the fault)."""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys

import faults

HERE = os.path.dirname(os.path.abspath(__file__))


def symbol_address(nm, elf, name):
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[2] == name:
            return int(parts[0], 16)
    raise SystemExit("capture_cores.py: %s has no symbol %s" % (elf, name))


def run_fault(args, truth, elf, select, fault, folder):
    core = os.path.join(folder, fault.name + ".core")
    if os.path.exists(core):
        os.remove(core)
    # The ARM boards' sound card gets a silent backend (QEMU tries every
    # audio driver otherwise, and says so).
    audio = (["-audiodev", "none,id=snd", "-global", "pl041.audiodev=snd"]
             if truth["port"] == "arm" else [])
    cmd = ([args.qemu] + truth["qemu_args"] + audio +
           ["-semihosting-config", "enable=on,target=native",
            "-device", "loader,addr=0x%x,data=0x%x,data-len=4" % (select, faults.select_word(fault)),
            "-kernel", elf])
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    try:
        res = subprocess.run(cmd, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, env=env, timeout=args.seconds)
        status = res.returncode
        output = (res.stdout + res.stderr).strip()
    except subprocess.TimeoutExpired:
        status = None
        output = "QEMU still ran after %g s" % args.seconds
    return status, output, os.path.exists(core)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware-dir", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("variants", nargs="+")
    args = ap.parse_args()

    jobs = []
    for variant in args.variants:
        truth = json.load(open(os.path.join(args.firmware_dir, variant + ".json")))
        elf = os.path.abspath(os.path.join(args.firmware_dir, truth["elf"]))
        select = symbol_address(args.nm, elf, "DemoFaultSelect")
        folder = os.path.abspath(os.path.join(args.out, variant))
        os.makedirs(folder, exist_ok=True)
        for fault in faults.faults_of(truth):
            jobs.append((variant, truth, elf, select, fault, folder))

    entries = []
    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(run_fault, args, truth, elf, select, fault, folder)
                   for variant, truth, elf, select, fault, folder in jobs]
        for (variant, truth, elf, select, fault, folder), future in zip(jobs, futures):
            status, output, have_core = future.result()
            raised = status == 0 and have_core
            expected = faults.expected(truth, fault, elf)
            entry = dict(variant=variant, cpu=truth["cpu"], fault=fault.name,
                         elf=os.path.relpath(elf, args.out),
                         core=os.path.relpath(os.path.join(folder, fault.name + ".core"), args.out)
                         if raised else None,
                         raised=raised, attempt=fault.attempt, **expected)
            entries.append(entry)
            # Not raised: QEMU ran on past the attempt, and the demo said so
            # (exit status 1, no core).
            ok = (raised == expected["expect_raised"] and
                  (raised or (status == 1 and not have_core)))
            print("%-18s %-22s %s%s" % (variant, fault.name,
                                       "core" if raised else "not raised (status %s)" % status,
                                       "" if ok else "  UNEXPECTED"))
            if not ok:
                failed.append("%s %s" % (variant, fault.name))
                if output:
                    print("  " + output.replace("\n", "\n  "))
    manifest = dict(version=1, cores=entries)
    with open(os.path.join(args.out, "cores.json"), "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")
    if failed:
        print("capture_cores.py: unexpected: " + ", ".join(failed))
        return 1
    print("capture_cores.py: %d runs, %d cores, in %s" % (
        len(entries), sum(e["raised"] for e in entries), os.path.join(args.out, "cores.json")))
    return 0


if __name__ == "__main__":
    sys.exit(main())
