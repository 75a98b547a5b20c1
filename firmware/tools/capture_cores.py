#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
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
core must show. With --probe VARIANT:FAULT it also takes that fault as a
probe would: QEMU halted by gdb at the fault handler's first instruction,
the RAM, the fault status registers (0xE000ED28-0xE000ED40) and the FP
context registers (0xE000EF34-0xE000EF3C) as images, and the CPU's
registers as gdb prints them, into OUT/probe/. Exit status 0 when every run ended as expected (a core,
or no core where QEMU is known not to raise the fault)."""
import argparse
import concurrent.futures
import json
import os
import subprocess
import sys

import corefile
import faults
import qemu_run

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


def probe_dump(args, variant_path, fault_name):
    """The probe-style dump of one fault (see the module's text), as the
    "probe" object of cores.json; None (having said why) when it failed."""
    json_path = os.path.join(args.firmware_dir, variant_path + ".json")
    truth = json.load(open(json_path))
    elf = os.path.abspath(os.path.join(os.path.dirname(json_path), truth["elf"]))
    fault = next(f for f in faults.FAULTS if f.name == fault_name)
    folder = os.path.abspath(os.path.join(args.out, "probe"))
    os.makedirs(folder, exist_ok=True)
    ram = (symbol_address(args.nm, elf, "__velto_ram_start"),
           symbol_address(args.nm, elf, "__velto_ram_end"))
    images = [(ram[0], ram[1], "ram.bin"), (0xE000ED28, 0xE000ED40, "fault-registers.bin")]
    if truth.get("fpu"):
        images.append((0xE000EF34, 0xE000EF3C, "fp-context.bin"))
    select = symbol_address(args.nm, elf, "DemoFaultSelect")
    extra = ["-semihosting-config", "enable=on,target=native", "-device",
             "loader,addr=0x%x,data=0x%x,data-len=4" % (select, faults.select_word(fault))]
    started = qemu_run.boot_qemu(args.qemu, truth["qemu_args"] + extra, elf,
                                 dict(os.environ, QEMU_AUDIO_DRV="none"),
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if started is None:
        print("capture_cores.py: the probe's QEMU did not start")
        return None
    qemu, port = started
    regs = os.path.join(folder, "registers.txt")
    cmd = [args.gdb, "-batch", "-nx", "-ex", "set pagination off",
           "-ex", "target remote 127.0.0.1:%d" % port,
           "-ex", "break *(((unsigned)&HardFault_Handler) & ~1)", "-ex", "continue"]
    for start, end, name in images:
        cmd += ["-ex", "dump binary memory %s 0x%x 0x%x" % (os.path.join(folder, name), start, end)]
    cmd += ["-ex", "pipe info registers | cat > %s" % regs, "-ex", "kill", elf]
    try:
        res = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                             timeout=60)
        output = res.stdout + res.stderr
    except subprocess.TimeoutExpired:
        output = "gdb timed out"
    finally:
        qemu_run.stop(qemu, seconds=3)
    files = [os.path.join(folder, name) for _, _, name in images] + [regs]
    if not all(os.path.exists(f) and os.path.getsize(f) for f in files):
        print("capture_cores.py: the probe dump of %s %s failed:\n%s" % (
            truth["variant"], fault_name, output))
        return None
    return dict(variant=truth["variant"], fault=fault_name, elf=os.path.relpath(elf, args.out),
                halted_in="HardFault_Handler (the capture's handlers share its entry)",
                mem=[dict(address=start, file=os.path.relpath(os.path.join(folder, name), args.out))
                     for start, _, name in images],
                regs=os.path.relpath(regs, args.out))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware-dir", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    ap.add_argument("--seconds", type=float, default=20.0)
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--probe", metavar="VARIANT:FAULT",
                    help="also take this fault as a probe would (RAM and register images)")
    ap.add_argument("variants", nargs="+")
    args = ap.parse_args()

    jobs = []
    for path in args.variants:  # a variant, or FOLDER/variant below --firmware-dir
        json_path = os.path.join(args.firmware_dir, path + ".json")
        truth = json.load(open(json_path))
        variant = truth["variant"]
        elf = os.path.abspath(os.path.join(os.path.dirname(json_path), truth["elf"]))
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
                         build_id="gnu" if corefile.Elf(elf).build_id else "hash",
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
    if args.probe:
        variant_path, _, fault_name = args.probe.partition(":")
        manifest["probe"] = probe_dump(args, variant_path, fault_name)
        if manifest["probe"] is None:
            failed.append("probe " + args.probe)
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
