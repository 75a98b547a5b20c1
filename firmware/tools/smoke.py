#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Boots firmware variants under QEMU and checks them with gdb-multiarch.

    smoke.py --dir BUILD/firmware [VARIANT ...]

Each variant runs in its own QEMU, halted at reset (-S) with its gdb stub on
a free loopback port; tools/fwcheck.py lets it run for a second, halts it and
checks the tasks against VARIANT.json. QEMU is always stopped, every wait is
bounded. Exit status 0 when every variant passed."""
import argparse
import glob
import json
import os
import subprocess
import sys

import qemu_run

HERE = os.path.dirname(os.path.abspath(__file__))


def run_variant(truth_path, args):
    truth = json.load(open(truth_path))
    name = truth["variant"]
    elf = os.path.join(os.path.dirname(truth_path), truth["elf"])
    env = dict(os.environ, QEMU_AUDIO_DRV="none", FWCHECK_TRUTH=truth_path,
               FWCHECK_RUN_SECONDS=str(args.run_seconds))

    def not_listening(qemu, port):
        out = qemu.stdout.read().decode(errors="replace") if qemu.poll() is not None else ""
        print("%s: QEMU did not listen on port %d %s" % (name, port, out.strip()))

    started = qemu_run.boot_qemu(args.qemu, truth["qemu_args"], elf, env,
                                 stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                 failed=not_listening, stop_seconds=3)
    if started is None:
        return False
    qemu, port = started
    try:
        gdb_cmd = [args.gdb, "-batch", "-nx", "-ex", "set pagination off",
                   "-ex", "target remote 127.0.0.1:%d" % port, "-x",
                   os.path.join(HERE, "fwcheck.py"), elf]
        try:
            res = subprocess.run(gdb_cmd, stdin=subprocess.DEVNULL, capture_output=True,
                                 text=True, env=env, timeout=60)
        except subprocess.TimeoutExpired:
            print("%s: gdb timed out" % name)
            return False
        lines = [l for l in res.stdout.splitlines() if l.startswith(("FAIL", "note", name, "  "))]
        print("\n".join(lines) if lines else res.stdout)
        if res.returncode != 0:
            print(res.stderr.strip())
        return res.returncode == 0
    finally:
        qemu_run.stop(qemu, seconds=3)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True, help="folder with the VARIANT.elf / VARIANT.json files")
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--run-seconds", type=float, default=1.0)
    ap.add_argument("variants", nargs="*")
    args = ap.parse_args()
    paths = ([os.path.join(args.dir, v + ".json") for v in args.variants] if args.variants
             else sorted(glob.glob(os.path.join(args.dir, "*.json"))))
    if not paths:
        print("smoke.py: no firmware variants in %s" % args.dir)
        return 1
    failed = [p for p in paths if not run_variant(p, args)]
    print("%d of %d firmware variants passed" % (len(paths) - len(failed), len(paths)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
