#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The crash capture's cost per writer: code and RAM of its objects (from
the cross build's object files) and the capture stack's high-water mark
under QEMU (gdb stops at the end of the capture and finds the lowest word
of VC__Stack that is no longer 0).

    bench/capture_cost.py --build BUILD   (the host build folder)"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "firmware",
                                "tools"))
import qemu_run  # noqa: E402

WRITERS = {"semihosting": ["velto_capture_semihost"], "stored core": ["velto_capture_store"],
           "stream": ["velto_capture_stream"]}
CORE = ["velto_capture_regs", "velto_capture_core", "velto_capture_cm", "velto_capture_arm"]
VARIANTS = ["cm0-v42200", "cm4f-v42200", "arm926-v38802"]
# (writer, mode of app/field.h, where the capture ends)
RUNS = [("semihosting", 0, "VeltoCapture_SemihostDone"), ("stored core + stream", 1, "VC__Reset")]


def sizes(build, variant, names):
    objs = glob.glob(os.path.join(build, "firmware", "cross", "CMakeFiles", variant + ".dir", "**",
                                  "*.obj"), recursive=True)
    text = bss = 0
    for o in objs:
        if os.path.basename(o).split(".")[0] in names:
            out = subprocess.run(["arm-none-eabi-size", o], capture_output=True, text=True,
                                 check=True).stdout.splitlines()[1].split()
            text += int(out[0]) + int(out[1])
            bss += int(out[2])
    return text, bss


def stack_use(build, variant, mode, stop):
    fw = os.path.join(build, "firmware")
    truth = json.load(open(os.path.join(fw, variant + ".json")))
    elf = os.path.abspath(os.path.join(fw, truth["elf"]))
    nm = subprocess.run(["arm-none-eabi-nm", "-S", elf], capture_output=True, text=True).stdout
    sym = {l.split()[-1]: l.split() for l in nm.splitlines()}
    select = int(sym["DemoFaultSelect"][0], 16)
    stack, size = int(sym["VC__Stack"][0], 16), int(sym["VC__Stack"][1], 16)
    extra = ["-semihosting-config", "enable=on,target=native", "-device",
             "loader,addr=0x%x,data=0x%x,data-len=4" % (select, 0xFA170001 + (mode << 8))]
    # QEMU writes the core into its working folder: a scratch one.
    os.chdir(tempfile.mkdtemp(prefix="velto-capture-cost-"))
    qemu, port = qemu_run.boot_qemu("qemu-system-arm", truth["qemu_args"] + extra, elf,
                                    dict(os.environ, QEMU_AUDIO_DRV="none"),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        out = subprocess.run(
            ["gdb-multiarch", "-batch", "-nx", "-ex", "target remote 127.0.0.1:%d" % port,
             "-ex", "break %s" % stop, "-ex", "continue",
             "-ex", "x/%dxw 0x%x" % (size // 4, stack), elf],
            capture_output=True, text=True, timeout=60, cwd="/tmp").stdout
    finally:
        qemu_run.stop(qemu, seconds=3)
    words = [int(w, 16) for line in out.splitlines() if line.startswith("0x") and ":" in line
             for w in line.split(":", 1)[1].split()]
    used = next((i for i, w in enumerate(words) if w != 0), len(words))
    return size - 4 * used


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    args = ap.parse_args()
    args.build = os.path.abspath(args.build)
    print("| | " + " | ".join(VARIANTS) + " |")
    print("|---|" + "---|" * len(VARIANTS))
    cells = [sizes(args.build, v, CORE) for v in VARIANTS]
    print("| capture (register capture, core writer, entry): code | " +
          " | ".join("%d B" % c[0] for c in cells) + " |")
    print("| capture: RAM (.bss, with its 512-byte stack) | " +
          " | ".join("%d B" % c[1] for c in cells) + " |")
    for writer, names in WRITERS.items():
        cells = [sizes(args.build, v, names) for v in VARIANTS]
        print("| %s writer: code | " % writer + " | ".join("%d B" % c[0] for c in cells) + " |")
    for writer, mode, stop in RUNS:
        cells = []
        for v in VARIANTS:
            if mode and not v.startswith("cm") or (mode and v.startswith("cm0")):
                cells.append("-")
                continue
            used = stack_use(args.build, v, mode, stop)
            cells.append("%d B" % used if used else "not measured")
        print("| capture stack used, %s | " % writer + " | ".join(cells) + " |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
