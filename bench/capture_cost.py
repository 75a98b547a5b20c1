#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The crash capture's cost per writer: code and RAM of its objects (from
the cross build's object files), the reset record, the stream writer's
state, what VeltoCapture_Assert puts below its caller's SP (from its
code), and the capture stack's high-water mark under QEMU (gdb stops at the
end of the capture and finds the lowest word of VC__Stack that is no longer
0).

    bench/capture_cost.py --build BUILD [--out JSON]   (the host build folder)

Prints the section of docs/performance.md; --out keeps the figures for
bench/report.py."""
import argparse
import datetime
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "firmware", "tools"))
import faults  # noqa: E402
import qemu_run  # noqa: E402
from doc_section import section  # noqa: E402

WRITERS = {"semihosting": ["velto_capture_semihost"], "stored-core": ["velto_capture_store"],
           "stream": ["velto_capture_stream"]}
CORE = ["velto_capture_regs", "velto_capture_core", "velto_capture_cm", "velto_capture_arm"]
VARIANTS = {"cm0-v42200": "Cortex-M0", "cm4f-v42200": "Cortex-M4F",
            "arm926-v38802": "ARM926"}
# (writer, mode of app/field.h, where the capture ends)
RUNS = [("semihosting", 0, "VeltoCapture_SemihostDone"),
        ("stored core and stream at once", 1, "VC__Reset")]
RESET_SECTION = ".noinit.velto"


def objects(build, variant, names):
    return [o for o in glob.glob(os.path.join(build, "firmware", "cross", "CMakeFiles",
                                              variant + ".dir", "**", "*.obj"), recursive=True)
            if os.path.basename(o).split(".")[0] in names]


def sizes(build, variant, names):
    """Code (text and data) and RAM (bss, the reset record's section with
    it) of the objects, and the bytes of that section alone."""
    text = bss = kept = 0
    for o in objects(build, variant, names):
        out = subprocess.run(["arm-none-eabi-size", o], capture_output=True, text=True,
                             check=True).stdout.splitlines()[1].split()
        text += int(out[0]) + int(out[1])
        bss += int(out[2])
        for line in subprocess.run(["arm-none-eabi-size", "-A", o], capture_output=True,
                                   text=True, check=True).stdout.splitlines():
            parts = line.split()
            if parts and parts[0] == RESET_SECTION:
                kept += int(parts[1])
    return {"code": text, "ram": bss, "reset_record": kept}


def assert_frame(build, variant):
    """What VeltoCapture_Assert puts below its caller's SP: its first
    'sub sp' (None where not found)."""
    for o in objects(build, variant, CORE):
        out = subprocess.run(["arm-none-eabi-objdump", "-d", "--disassemble=VeltoCapture_Assert",
                              o], capture_output=True, text=True).stdout
        m = re.search(r"\bsub\s+sp,\s*(?:sp,\s*)?#(\d+)", out)
        if m:
            return int(m.group(1))
    return None


def compiled_with(build, variant):
    """The cross compiler's version and the optimisation of the capture."""
    version = subprocess.run(["arm-none-eabi-gcc", "--version"], capture_output=True,
                             text=True).stdout.splitlines()[0]
    m = re.search(r"\)\s+(\d+\.\d+)", version)
    commands = subprocess.run(["ninja", "-C", os.path.join(build, "firmware", "cross"), "-t",
                               "commands"], capture_output=True, text=True).stdout
    line = next((l for l in commands.splitlines()
                 if variant + ".dir" in l and "velto_capture_core.c" in l), "")
    opt = re.findall(r"\s(-O[0-9sgz]?)\b", line)
    return {"compiler": "arm-none-eabi-gcc " + (m.group(1) if m else "?"),
            "optimisation": opt[-1] if opt else "?"}


def stream_state(build):
    """The bytes of the demo's VeltoCapture_Stream and the chunk payload
    it holds at most."""
    fw = os.path.join(build, "firmware")
    truth = json.load(open(os.path.join(fw, "cm4f-v42200.json")))
    nm = subprocess.run(["arm-none-eabi-nm", "-S", os.path.join(fw, truth["elf"])],
                        capture_output=True, text=True).stdout
    size = next((int(l.split()[1], 16) for l in nm.splitlines()
                 if l.split()[-1] == "DemoStream" and len(l.split()) == 4), None)
    header = open(os.path.join(HERE, "..", "firmware", "capture",
                               "velto_capture_stream.h")).read()
    chunk = re.search(r"#define VELTO_CAPTURE_CHUNK_MAX (\d+)u", header)
    return {"bytes": size, "chunk_max": int(chunk.group(1)) if chunk else None}


def captured_fault(variant):
    """The fault the capture takes for the stack's mark: a load from
    unmapped memory, or where QEMU raises none for it (the ARM boards run
    on), an undefined instruction."""
    arch = "v5" if variant.startswith("arm926") else "v7ar" if variant.startswith("a9") else None
    name = "undefined-instruction" if ("unmapped-load", arch) in faults.NOT_RAISED else \
        "unmapped-load"
    return next(f for f in faults.FAULTS if f.name == name)


def stack_use(build, variant, mode, stop):
    """The capture stack's high-water mark in bytes at the end of a capture
    of captured_fault(variant) (0: the stop was not reached)."""
    fw = os.path.join(build, "firmware")
    truth = json.load(open(os.path.join(fw, variant + ".json")))
    elf = os.path.abspath(os.path.join(fw, truth["elf"]))
    nm = subprocess.run(["arm-none-eabi-nm", "-S", elf], capture_output=True, text=True).stdout
    sym = {l.split()[-1]: l.split() for l in nm.splitlines()}
    select = int(sym["DemoFaultSelect"][0], 16)
    stack, size = int(sym["VC__Stack"][0], 16), int(sym["VC__Stack"][1], 16)
    extra = ["-semihosting-config", "enable=on,target=native", "-device",
             "loader,addr=0x%x,data=0x%x,data-len=4" % (
                 select, faults.select_word(captured_fault(variant)) + (mode << 8))]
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


def measure(build):
    variants = {}
    for v, label in VARIANTS.items():
        entry = {"label": label, "core": sizes(build, v, CORE),
                 "writers": {w: sizes(build, v, names)["code"] for w, names in WRITERS.items()},
                 "assert_below_sp": assert_frame(build, v), "stack_used": {},
                 "fault": captured_fault(v).name}
        for writer, mode, stop in RUNS:
            # The store and the stream run on the Cortex-M4F only.
            if mode and not v.startswith("cm4f"):
                continue
            entry["stack_used"][writer] = stack_use(build, v, mode, stop)
        variants[v] = entry
    first = next(iter(VARIANTS))
    return {"date": datetime.datetime.utcnow().strftime("%Y-%m-%d"),
            **compiled_with(build, first), "stream": stream_state(build),
            "variants": variants}


@section("## The crash capture on the target", "variants",
         "no cross build of the firmware, or no QEMU")
def capture_section(results, out):
    variants = list(results["variants"].values())
    other = sorted({f"{v['label']}: {v['fault'].replace('-', ' ')}" for v in variants
                    if v.get("fault", "unmapped-load") != "unmapped-load"})
    out.append("`bench/capture_cost.py`: code and RAM from the cross build's objects "
               f"({results['compiler']}, `{results['optimisation']}`), and the capture "
               "stack's high-water mark under QEMU (gdb stops at the end of a capture of a "
               "load from unmapped memory" +
               (f" ({', '.join(other)}, where QEMU raises no fault for the load)" if other
                else "") +
               " and finds the lowest word of `VC__Stack` no longer 0). The writers are "
               "separate objects: a firmware links only the ones it uses.\n")
    out.append("| | " + " | ".join(v["label"] for v in variants) + " |")
    out.append("|---|" + "---:|" * len(variants))

    def row(label, cells):
        out.append(f"| {label} | " + " | ".join(cells) + " |")

    def size(n):
        return f"{n} B" if n is not None else "not measured"

    row("capture (register capture, core writer, entry): code",
        [size(v["core"]["code"]) for v in variants])
    row(f"capture: RAM (`.bss` and `{RESET_SECTION}`, with its 512-byte stack)",
        [size(v["core"]["ram"]) for v in variants])
    row(f"of that, the reset record (`{RESET_SECTION}`)",
        [size(v["core"]["reset_record"]) for v in variants])
    stream = results["stream"]
    for writer in WRITERS:
        label = f"{writer} writer: code"
        if writer == "stream" and stream.get("bytes"):
            label += (f" (RAM: its `VeltoCapture_Stream`, {stream['bytes']} B with "
                      f"{stream['chunk_max']}-byte chunks)")
        row(label, [size(v["writers"][writer]) for v in variants])
    for writer, _, _ in RUNS:
        row(f"capture stack used, {writer}",
            [("—" if writer not in v["stack_used"] else size(v["stack_used"][writer] or None))
             for v in variants])
    below = sorted({v["assert_below_sp"] for v in variants if v["assert_below_sp"]})
    out.append("")
    out.append("On the faulting code's stack a fault on Cortex-M costs only the CPU's "
               "exception frame (32 bytes, 104 with the FPU); `VeltoCapture_Assert` puts "
               + (" or ".join(f"{n}" for n in below) + " bytes" if below else "an unmeasured "
                  "number of bytes")
               + " below its caller's SP. The capture writes each region in pieces of at most "
               "1 KiB and calls the watchdog hook between them. Sizes do not depend on the "
               f"machine's load (measured {results['date']}).\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="the host build folder")
    ap.add_argument("--out", help="JSON file of the figures")
    args = ap.parse_args()
    results = measure(os.path.abspath(args.build))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(results, f, indent=1)
    print("\n".join(capture_section(results)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
