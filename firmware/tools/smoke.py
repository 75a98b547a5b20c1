#!/usr/bin/env python3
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
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, proc, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=3)


def run_variant(truth_path, args):
    truth = json.load(open(truth_path))
    name = truth["variant"]
    elf = os.path.join(os.path.dirname(truth_path), truth["elf"])
    env = dict(os.environ, QEMU_AUDIO_DRV="none", FWCHECK_TRUTH=truth_path,
               FWCHECK_RUN_SECONDS=str(args.run_seconds))
    for attempt in range(3):
        port = free_port()
        qemu_cmd = [args.qemu] + truth["qemu_args"] + ["-kernel", elf, "-S", "-gdb",
                                                        "tcp:127.0.0.1:%d" % port]
        qemu = subprocess.Popen(qemu_cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, env=env)
        try:
            if not wait_listening(port, qemu, 10):
                out = qemu.stdout.read().decode(errors="replace") if qemu.poll() is not None else ""
                print("%s: QEMU did not listen on port %d %s" % (name, port, out.strip()))
                continue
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
            stop(qemu)
    return False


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
