#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the crash capture's cores of one variant (cores.json written by
capture_cores.py):

    capture_check.py --cores BUILD/firmware/cores/cores.json --variant V
                     --velto velto [--gdb gdb-multiarch]

For every fault of the variant: the faults QEMU raises have a core, those
it does not raise have none; each core is an ELF core whose notes come in
order (NT_PRSTATUS, NT_ARM_VFP with an FPU, NT_GNU_BUILD_ID, VELTO), whose
build ID is the ELF's, whose fault context holds the architecture, the
exception and the fault status bits expected, whose PC lies on the fault's
line in the faulting function and whose SP lies in the saved memory; an
assertion names its message, file and line. Then gdb-multiarch, through
`velto gdbserver --core`, must show the faulting function as the top frame.
Exit status 0 when all of it holds."""
import argparse
import json
import os
import re
import struct
import subprocess
import sys

import corefile

ASSERT_MESSAGES = {"assertion": "assertion failed: count < limit", "stack-overflow": "stack overflow"}


def fnv1a64(data):
    h = 0xCBF29CE484222325
    for b in data:
        h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def symbols(nm, elf):
    out = subprocess.run([nm, "-S", elf], check=True, capture_output=True, text=True).stdout
    funcs = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "tT":
            funcs[parts[3]] = (int(parts[0], 16) & ~1, int(parts[1], 16))
    return funcs


def source_line(addr2line, elf, pc):
    out = subprocess.run([addr2line, "-e", elf, "0x%x" % pc], check=True, capture_output=True,
                         text=True).stdout.strip()
    m = re.match(r"(.*):(\d+)", out)
    return (m.group(1), int(m.group(2))) if m else (out, None)


def check_core(entry, base, args, funcs, problems):
    def fail(text):
        problems.append("%s: %s" % (entry["fault"], text))

    elf_path = os.path.join(base, entry["elf"])
    elf = corefile.Elf(elf_path)
    try:
        core = corefile.load(os.path.join(base, entry["core"]))
        regs = core.registers()
        fault = core.fault()
    except corefile.CoreError as e:
        fail(str(e))
        return
    owners = [(o, t) for o, t, _ in core.notes]
    want = [("CORE", corefile.NT_PRSTATUS)] + (
        [("LINUX", corefile.NT_ARM_VFP)] if entry["fpu"] else []) + [
        ("GNU", corefile.NT_GNU_BUILD_ID), ("VELTO", corefile.NT_VELTO_FAULT)]
    if owners != want:
        fail("notes %s, expected %s" % (owners, want))
    if elf.build_id is not None:
        if core.build_id() != elf.build_id:
            fail("build ID %s, the ELF's is %s" % (core.build_id(), elf.build_id))
    else:
        # No build ID: the FNV-1a hash of the ELF's bytes the note names.
        start, end = fault.get("hash_start"), fault.get("hash_end")
        image = elf.read(start, end - start) if start is not None and end else None
        if image is None or not fault.get("flags", 0) & corefile.FLAG_BUILD_ID_HASH:
            fail("no build ID and no hashed image (flags 0x%x)" % fault.get("flags", 0))
        elif core.build_id() != "%016x" % fnv1a64(image):
            fail("image hash %s, the ELF's is %016x" % (core.build_id(), fnv1a64(image)))
    if fault.get("arch") != entry["arch"]:
        fail("architecture 0x%x, expected 0x%x" % (fault.get("arch", 0), entry["arch"]))
    if entry["exception"] is not None and fault.get("exception") != entry["exception"]:
        fail("exception %s, expected %d" % (fault.get("exception"), entry["exception"]))
    for name, mask in entry["status"].items():
        if name not in fault or fault[name] & mask != mask:
            fail("%s 0x%x lacks bits 0x%x" % (name, fault.get(name, 0), mask))
    for name, value in (entry["address"] or {}).items():
        if fault.get(name) != value:
            fail("%s 0x%x, expected 0x%x" % (name, fault.get(name, 0), value))
    if entry["class"] == "Assertion":
        message = elf.string(fault.get("assert_message", 0))
        path = elf.string(fault.get("assert_file", 0)) or ""
        if message != ASSERT_MESSAGES[entry["fault"]]:
            fail("assertion message %r" % message)
        if not path.endswith(entry["file"]) or fault.get("assert_line") != entry["line"]:
            fail("assertion at %s:%s, expected %s:%d" % (path, fault.get("assert_line"),
                                                        entry["file"], entry["line"]))
    flags = fault.get("flags", 0)
    if bool(flags & corefile.FLAG_FPU) != entry["fpu"] or \
            bool(flags & corefile.FLAG_EXTENDED_FRAME) != entry["extended_frame"]:
        fail("flags 0x%x: FPU %s, extended frame %s expected" % (flags, entry["fpu"],
                                                                entry["extended_frame"]))
    if flags & corefile.FLAG_NO_FRAME:
        fail("flags 0x%x: the exception frame was not read" % flags)
    if entry["fpu_registers"]:
        vfp = core.note("LINUX", corefile.NT_ARM_VFP)
        words = struct.unpack_from("<64I", vfp, 0) + struct.unpack_from("<I", vfp, 256)
        got = dict({"s%d" % k: words[k] for k in range(32)}, fpscr=words[64])
        wrong = ["%s=0x%x" % (r, got[r]) for r, v in entry["fpu_registers"].items() if got[r] != v]
        if wrong:
            fail("FPU registers not the task's: " + " ".join(wrong))
    pc = regs["pc"]
    start, size = funcs.get(entry["function"], (0, 0))
    if not start <= pc < start + size:
        fail("pc 0x%x outside %s [0x%x, 0x%x)" % (pc, entry["function"], start, start + size))
    path, line = source_line(args.addr2line, elf_path, pc)
    if not path.endswith(entry["file"]) or line != entry["line"]:
        fail("pc 0x%x at %s:%s, expected %s:%d" % (pc, path, line, entry["file"], entry["line"]))
    if core.read(regs["sp"], 4) is None:
        fail("sp 0x%x outside the saved memory" % regs["sp"])
    if not (core.loads and elf.read(regs["pc"], 2) is not None):
        fail("no memory saved, or pc 0x%x outside the program" % pc)


def gdb_top_frames(args, base, entries):
    """The function of frame #0 that gdb shows for each core, by fault."""
    cmd = [args.gdb, "-batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off"]
    elf = None
    for e in entries:
        elf = os.path.join(base, e["elf"])
        core = os.path.join(base, e["core"])
        cmd += ["-ex", "echo @@ %s\\n" % e["fault"],
                "-ex", "target remote | %s gdbserver --stdio --elf %s --core %s" % (
                    args.velto, elf, core),
                "-ex", "bt 1", "-ex", "disconnect"]
    res = subprocess.run(cmd + [elf], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=120)
    frames = {}
    current = None
    for line in (res.stdout + "\n" + res.stderr).splitlines():
        if line.startswith("@@ "):
            current = line[3:].strip()
        m = re.match(r"#0\s+(?:0x[0-9a-f]+ in )?(\S+) \(", line)
        if m and current and current not in frames:
            frames[current] = m.group(1)
    return frames, res.stdout + res.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cores", required=True, help="cores.json")
    ap.add_argument("--variant", required=True)
    ap.add_argument("--velto", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--addr2line", default="arm-none-eabi-addr2line")
    args = ap.parse_args()
    base = os.path.dirname(os.path.abspath(args.cores))
    entries = [e for e in json.load(open(args.cores))["cores"] if e["variant"] == args.variant]
    if not entries:
        print("capture_check.py: no cores of %s in %s" % (args.variant, args.cores))
        return 1
    problems = []
    funcs = symbols(args.nm, os.path.join(base, entries[0]["elf"]))
    for e in entries:
        if e["raised"] != e["expect_raised"]:
            problems.append("%s: %s" % (e["fault"], "raised" if e["raised"] else "not raised"))
        elif e["raised"]:
            check_core(e, base, args, funcs, problems)
    raised = [e for e in entries if e["raised"]]
    frames, output = gdb_top_frames(args, base, raised)
    for e in raised:
        if frames.get(e["fault"]) != e["function"]:
            problems.append("%s: gdb's top frame is %s, expected %s" % (
                e["fault"], frames.get(e["fault"]), e["function"]))
    for e in entries:
        print("%s %-22s %s" % (args.variant, e["fault"],
                               "%s in %s (%s:%d)" % (e["class"], e["function"], e["file"], e["line"])
                               if e["raised"] else "not raised by QEMU: " + e["attempt"]))
    if problems:
        print("FAIL:\n  " + "\n  ".join(problems))
        if any("gdb" in p for p in problems):
            print("--- gdb ---\n" + output)
        return 1
    print("%s: %d cores checked" % (args.variant, len(raised)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
