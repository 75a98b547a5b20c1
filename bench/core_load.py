#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Time and memory of `velto tasks` on ELF core files with many segments.

Each core holds the shipped sample's RAM image at 0x20000000 (so the task
list is there) and N-1 further PT_LOAD segments of 16 bytes each, 32 bytes
apart from 0x30000000, in ascending or descending address order; from 65535
segments on the core uses extended numbering (e_phnum = PN_XNUM, the count
in section 0's sh_info).

    bench/core_load.py VELTO [N ...]

Prints one Markdown table row per core: segments, numbering, order, file
size, wall time and peak resident memory of the velto process.
"""
import os
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ELF = os.path.join(ROOT, "samples", "velto-sample.elf")
RAM = os.path.join(ROOT, "samples", "velto-sample-ram.bin")
PN_XNUM = 0xFFFF


def write_core(path, count, descending):
    ram = open(RAM, "rb").read()
    segments = [(0x20000000, ram)]
    small = [(0x30000000 + 32 * i, bytes([i & 0xFF]) * 16) for i in range(count - 1)]
    segments += reversed(small) if descending else small
    extended = len(segments) >= PN_XNUM
    phoff = 52
    shoff = phoff + 32 * len(segments)
    data = shoff + (40 if extended else 0)
    ident = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    header = ident + struct.pack("<HHIIIIIHHHHHH", 4, 40, 1, 0, phoff,
                                 shoff if extended else 0, 0, 52, 32,
                                 PN_XNUM if extended else len(segments),
                                 40, 1 if extended else 0, 0)
    phdrs = bytearray()
    offset = data
    for address, blob in segments:
        phdrs += struct.pack("<IIIIIIII", 1, offset, address, address, len(blob), len(blob), 6, 4)
        offset += len(blob)
    section0 = struct.pack("<IIIIIIIIII", 0, 0, 0, 0, 0, 0, 0, len(segments), 0, 0) if extended else b""
    with open(path, "wb") as out:
        out.write(header + phdrs + section0)
        for _, blob in segments:
            out.write(blob)
    return extended


def main():
    velto = sys.argv[1]
    counts = [int(n) for n in sys.argv[2:]] or [1000, 65000, 150000]
    print("| segments | numbering | order | core file | wall time | peak RSS |")
    print("|---:|---|---|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as tmp:
        for count in counts:
            for descending in (False, True):
                core = os.path.join(tmp, "many.core")
                extended = write_core(core, count, descending)
                start = time.monotonic()
                run = subprocess.Popen([velto, "tasks", "--json", "--elf", ELF, "--core", core],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                err = run.stderr.read()
                _, status, usage = os.wait4(run.pid, 0)
                run.returncode = os.waitstatus_to_exitcode(status)
                wall = time.monotonic() - start
                rss = usage.ru_maxrss
                if run.returncode != 0:
                    sys.exit(f"velto failed on {count} segments: {err.decode().strip()}")
                print(f"| {count} | {'extended' if extended else 'e_phnum'} | "
                      f"{'descending' if descending else 'ascending'} | "
                      f"{os.path.getsize(core) / 1e6:.1f} MB | {wall:.2f} s | {rss / 1024:.0f} MB |")


if __name__ == "__main__":
    main()
