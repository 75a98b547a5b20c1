#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Time and memory of `velto tasks` on large RAM images and core files.

Each input holds the shipped sample's RAM at 0x20000000 followed by live
bytes up to 1 MiB; the rest is a hole of the sparse file:
  - a RAM image of 512 MiB (--mem 0x20000000=FILE),
  - a RAM image of 3 GiB,
  - an ELF core file with one PT_LOAD of 512 MiB (--core FILE).

    bench/big_image.py VELTO [VELTO ...] [--runs N]

Runs every velto given on every input in turn (side by side, so that the
machine's load falls on all alike), N times each (default 3), and prints
one Markdown table row per input and velto: the median wall time and the
largest peak resident memory of the velto process, both as /usr/bin/time
measures them ("Elapsed" and "Maximum resident set size" of its -v).
"""
import argparse
import os
import statistics
import struct
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ELF = os.path.join(ROOT, "samples", "velto-sample.elf")
RAM = os.path.join(ROOT, "samples", "velto-sample-ram.bin")
LIVE = 1 << 20
ADDRESS = 0x20000000


def live_bytes():
    ram = open(RAM, "rb").read()
    return ram + bytes([0xA5]) * (LIVE - len(ram))


def write_image(path, size):
    with open(path, "wb") as out:
        out.write(live_bytes())
        out.truncate(size)


def write_core(path, size):
    phoff, data = 52, 52 + 32
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    header = ident + struct.pack("<HHIIIIIHHHHHH", 4, 40, 1, 0, phoff, 0, 0, 52, 32, 1, 40, 0, 0)
    phdr = struct.pack("<IIIIIIII", 1, data, ADDRESS, ADDRESS, size, size, 6, 4)
    with open(path, "wb") as out:
        out.write(header + phdr + live_bytes())
        out.truncate(data + size)


def run(velto, args, tmp):
    """Wall time and peak RSS of one velto run, as /usr/bin/time -v measures
    them (wait4 from this process would also count the pages of the Python
    process that forked it)."""
    report = os.path.join(tmp, "time")
    proc = subprocess.run(["/usr/bin/time", "-o", report, "-f", "%e %M", velto, "tasks",
                           "--elf", ELF] + args, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, timeout=600)
    if proc.returncode != 0:
        sys.exit(f"{velto} {' '.join(args)} failed: {proc.stderr.decode().strip()}")
    wall, kilobytes = open(report).read().split()[-2:]
    return float(wall), int(kilobytes) * 1024


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("velto", nargs="+")
    parser.add_argument("--runs", type=int, default=3)
    options = parser.parse_args()
    print("| input | velto | wall time (median) | peak RSS |")
    print("|---|---|---:|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        inputs = [("RAM image, 512 MiB", "image", 512 << 20),
                  ("RAM image, 3 GiB", "image", 3 << 30),
                  ("core file, one segment of 512 MiB", "core", 512 << 20)]
        for label, kind, size in inputs:
            path = os.path.join(tmp, kind)
            if kind == "image":
                write_image(path, size)
                args = ["--mem", f"0x{ADDRESS:08X}={path}"]
            else:
                write_core(path, size)
                args = ["--core", path]
            walls = {v: [] for v in options.velto}
            peaks = {v: 0 for v in options.velto}
            for _ in range(options.runs):
                for velto in options.velto:
                    wall, peak = run(velto, args, tmp)
                    walls[velto].append(wall)
                    peaks[velto] = max(peaks[velto], peak)
            for velto in options.velto:
                print(f"| {label} | `{velto}` | {statistics.median(walls[velto]):.2f} s | "
                      f"{peaks[velto] / 1e6:.0f} MB |")
            os.remove(path)


if __name__ == "__main__":
    main()
