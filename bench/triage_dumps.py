#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Dumps for velto triage, made cheaply: ELF cores written or patched here,
no emulator run per dump.

    triage_dumps.py fixture --elf A.elf --elf B.elf --out DIR [--nm NM] [--objcopy OC]
        The set with known groups over the triage test fixture (two or more builds of
        tests/triage/triage.S): near-duplicates (one fault reached through
        0-3 more calls below the frames the signature takes, in both builds),
        look-alikes (the same fault in another task, or in another function),
        a fault inside a library function, corrupt, truncated and foreign
        dumps, and a task whose name is markup. A program without a build ID
        gets dumps that name the hash of its code in place of one. Writes DIR.json: {dump file name: expected group key,
        or "error"}.

    triage_dumps.py bench --cores CORES.JSON --variant V --out DIR [--count N]
        N dumps (default 10000) patched from the crash capture's cores of one
        firmware variant: every fault scenario x tasks (the faulting task's
        name pointer set to each task's name in turn) x two builds (the
        second a copy of the program with another build ID, its cores
        patched to name it), each dump made distinct by its kernel time.
        Writes the programs to DIR/elf and the dumps to DIR/dumps.
"""
import argparse
import json
import os
import struct
import subprocess
import sys

NT_PRSTATUS = 1
NT_GNU_BUILD_ID = 3


def note(owner, kind, desc):
    name = owner.encode() + b"\0"
    pad = lambda b: b + b"\0" * (-len(b) % 4)
    return struct.pack("<III", len(name), len(desc), kind) + pad(name) + pad(desc)


def words(values):
    return b"".join(struct.pack("<I", v & 0xFFFFFFFF) for v in values)


def prstatus(regs):
    regs = list(regs) + [0] * (18 - len(regs))
    return note("CORE", NT_PRSTATUS, b"\0" * 72 + words(regs) + b"\0" * 4)


def write_core(path, regions, notes):
    """An ELF32 little-endian Arm core: PT_NOTE, then one PT_LOAD per
    (address, bytes) region."""
    count = len(regions) + 1
    offset = 52 + 32 * count
    header = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01" + b"\0" * 9, 4, 40, 1, 0,
                         52, 0, 0, 52, 32, count, 0, 0, 0)
    phdrs = [struct.pack("<IIIIIIII", 4, offset, 0, 0, len(notes), 0, 0, 4)]
    body = notes
    offset += len(notes)
    for address, data in regions:
        phdrs.append(struct.pack("<IIIIIIII", 1, offset, address, address, len(data), len(data),
                                 6, 4))
        body += data
        offset += len(data)
    with open(path, "wb") as out:
        out.write(header + b"".join(phdrs) + body)


def nm_symbols(nm, elf):
    out = subprocess.run([nm, elf], check=True, capture_output=True, text=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    return symbols


def fnv1a64(data):
    value = 0xCBF29CE484222325
    for byte in data:
        value = ((value ^ byte) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return value


def build_id(elf_bytes, required=True):
    """The GNU build ID of an ELF program (its first NT_GNU_BUILD_ID note)."""
    at = elf_bytes.find(b"GNU\0")
    while at >= 12:
        namesz, descsz, kind = struct.unpack_from("<III", elf_bytes, at - 12)
        if namesz == 4 and kind == NT_GNU_BUILD_ID and 0 < descsz <= 64:
            return elf_bytes[at + 4:at + 4 + descsz]
        at = elf_bytes.find(b"GNU\0", at + 1)
    if required:
        raise SystemExit("triage_dumps.py: no build ID in the program")
    return None


# ---------------------------------------------------------------- fixture

def fixture(args):
    os.makedirs(args.out, exist_ok=True)
    expected = {}
    for index, elf in enumerate(args.elf):
        sym = nm_symbols(args.nm, elf)
        ram = subprocess.run([args.objcopy, "-O", "binary", "-j", ".data", elf, "/dev/stdout"],
                             check=True, capture_output=True).stdout
        base = 0x20000000
        ident = build_id(open(elf, "rb").read(), required=False)
        hashed = []
        if ident is None:
            # As the capture names a program without a build ID: the hash of
            # its image (here its code, from address 0), flags bit 4.
            text = subprocess.run([args.objcopy, "-O", "binary", "-j", ".text", elf,
                                   "/dev/stdout"], check=True, capture_output=True).stdout
            ident = struct.pack(">Q", fnv1a64(text))
            hashed = [21, 1 << 4, 25, 0, 26, len(text)]

        def dump(name, leaf, fault_pc, depth, task="Task_Main", library=False, task_name=None):
            data = bytearray(ram)
            if task_name is not None:
                # The task's name pointer (OS_TASK.Name) to a text in RAM.
                scratch = sym["OS_Scratch"] - base
                data.extend(b"\0" * max(0, scratch + 64 - len(data)))
                data[scratch:scratch + len(task_name) + 1] = task_name + b"\0"
                at = sym[task] + 32 - base
                data[at:at + 4] = words([sym["OS_Scratch"]])
            # The frames from the faulting one outwards: {r4, return address}.
            frames = []
            if library:
                frames.append(sym["tri_leaf_a_ret"] | 1)
            frames.append((sym["tri_mid_ret_b"] if leaf == "b" else sym["tri_mid_ret_a"]) | 1)
            frames.append(sym["tri_top_ret"] | 1)
            frames.append(sym["tri_outer_top_ret"] | 1)
            frames += [sym["tri_outer_self_ret"] | 1] * depth
            stack = []
            for ret in frames:
                stack += [0x44444444, ret]
            stack += [0, 0]  # the outermost frame
            sp = sym["tri_stack"]
            data[sp - base:sp - base + 4 * len(stack)] = words(stack)
            g = sym["OS_Global"] - base
            data[g + 4:g + 8] = words([sym[task]])    # pActiveTask
            data[g + 12:g + 16] = words([sym[task]])  # pCurrentTask
            regs = [0] * 13 + [sp, frames[0], fault_pc, 0x01000000]
            pairs = [20, 7, 5, 3, 6, 0x8200, 7, 0x40000000, 9, 0x60000000, 4, 0xFFFFFFFD, 2,
                     sp] + hashed
            context = [1, len(pairs) // 2] + pairs
            notes = (prstatus(regs) + note("GNU", NT_GNU_BUILD_ID, ident) +
                     note("VELTO", 1, words(context)))
            path = os.path.join(args.out, "b%d-%s.core" % (index + 1, name))
            write_core(path, [(base, bytes(data))], notes)
            return path

        for depth in range(4):
            dump("a-main-depth%d" % depth, "a", sym["tri_fault_a"], depth)
            expected["b%d-a-main-depth%d.core" % (index + 1, depth)] = "a-main"
        dump("a-sensor", "a", sym["tri_fault_a"], 1, task="Task_Sensor")
        expected["b%d-a-sensor.core" % (index + 1)] = "a-sensor"
        dump("b-main", "b", sym["tri_fault_b"], 2)
        expected["b%d-b-main.core" % (index + 1)] = "b-main"
        dump("lib-main", "a", sym["tri_fault_lib"], 0, library=True)
        expected["b%d-lib-main.core" % (index + 1)] = "a-main"  # memset's frame skipped
        if index == 0:
            dump("hostile", "a", sym["tri_fault_a"], 0, task_name=b"<b>M\x1b[2J&'\"\nFAKE: x</b>")
            expected["b1-hostile.core"] = "hostile"
            good = open(os.path.join(args.out, "b1-a-main-depth0.core"), "rb").read()
            bad = {
                "corrupt.core": b"\x7fELF" + b"\x5a" * 300,
                "truncated.core": good[:len(good) // 2],
                "foreign.core": good[:18] + struct.pack("<H", 62) + good[20:],  # x86-64
                "not-a-dump.txt": b"hello\n",
            }
            for name, data in bad.items():
                with open(os.path.join(args.out, name), "wb") as out:
                    out.write(data)
                expected[name] = "error"
            # A build no program of the folder has.
            other = bytearray(good)
            at = bytes(other).find(ident)
            other[at:at + len(ident)] = bytes(b ^ 0xFF for b in ident)
            with open(os.path.join(args.out, "unknown-build.core"), "wb") as out:
                out.write(other)
            expected["unknown-build.core"] = "error"
    with open(args.out.rstrip("/") + ".json", "w") as out:
        json.dump(expected, out, indent=1, sort_keys=True)


# ---------------------------------------------------------------- bench

def core_segments(data):
    """(file offset, vaddr, filesz) of each PT_LOAD, and the notes' range."""
    phoff, = struct.unpack_from("<I", data, 28)
    phnum, = struct.unpack_from("<H", data, 44)
    loads, notes = [], None
    for i in range(phnum):
        kind, off, vaddr, _, filesz = struct.unpack_from("<IIIII", data, phoff + 32 * i)
        if kind == 1:
            loads.append((off, vaddr, filesz))
        elif kind == 4:
            notes = (off, filesz)
    return loads, notes


def read_word(data, loads, address):
    for off, vaddr, size in loads:
        if vaddr <= address < vaddr + size - 3:
            return struct.unpack_from("<I", data, off + address - vaddr)[0]
    raise SystemExit("triage_dumps.py: 0x%08x is not in the core" % address)


def patch_word(data, loads, address, value):
    for off, vaddr, size in loads:
        if vaddr <= address < vaddr + size - 3:
            data[off + address - vaddr:off + address - vaddr + 4] = words([value])
            return True
    return False


def bench(args):
    listing = json.load(open(args.cores))
    folder = os.path.dirname(os.path.abspath(args.cores))
    firmware = os.path.dirname(folder)
    runs = [c for c in listing["cores"] if c["variant"] == args.variant and c.get("core")]
    if not runs:
        raise SystemExit("triage_dumps.py: no cores of variant %s" % args.variant)
    elf_path = os.path.join(folder, runs[0]["elf"])
    program = open(elf_path, "rb").read()
    ident = build_id(program)
    other_ident = bytes(b ^ 0x5A for b in ident)
    elf_dir = os.path.join(args.out, "elf")
    dump_dir = os.path.join(args.out, "dumps")
    os.makedirs(elf_dir, exist_ok=True)
    os.makedirs(dump_dir, exist_ok=True)
    with open(os.path.join(elf_dir, "build1.elf"), "wb") as out:
        out.write(program)
    with open(os.path.join(elf_dir, "build2.elf"), "wb") as out:
        out.write(program.replace(ident, other_ident, 1))
    sym = nm_symbols(args.nm, elf_path)
    templates = []
    for run in runs:
        data = bytearray(open(os.path.join(folder, run["core"]), "rb").read())
        templates.append((run["fault"], data))
    # The tasks' names (OS_TASK.Name pointers), for the faulting task to
    # carry in turn.
    loads, _ = core_segments(templates[0][1])
    crash = sym[args.crash_task] + args.name_offset
    names = [read_word(templates[0][1], loads, sym[t] + args.name_offset)
             for t in [args.crash_task] + args.tasks.split(",") if t in sym]
    tasks = len(names)
    combos = [(t, k, b) for t in range(len(templates)) for k in range(tasks) for b in range(2)]
    time_at = sym["OS_Global"] + args.time_offset
    for i in range(args.count):
        t, k, b = combos[i % len(combos)]
        fault, template = templates[t]
        data = bytearray(template)
        loads, notes = core_segments(data)
        patch_word(data, loads, crash, names[k])
        patch_word(data, loads, time_at, 1000 + i)
        if b == 1:
            off, size = notes
            at = bytes(data[off:off + size]).find(ident)
            data[off + at:off + at + len(ident)] = other_ident
        with open(os.path.join(dump_dir, "%05d-%s-t%d-b%d.core" % (i, fault, k, b + 1)),
                  "wb") as out:
            out.write(data)
    print("triage_dumps.py: %d dumps from %d scenarios x %d tasks x 2 builds in %s" %
          (args.count, len(templates), tasks, dump_dir))


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="command", required=True)
    f = sub.add_parser("fixture")
    f.add_argument("--elf", action="append", required=True)
    f.add_argument("--out", required=True)
    f.add_argument("--nm", default="arm-none-eabi-nm")
    f.add_argument("--objcopy", default="arm-none-eabi-objcopy")
    b = sub.add_parser("bench")
    b.add_argument("--cores", required=True)
    b.add_argument("--variant", default="cm3-v42200")
    b.add_argument("--out", required=True)
    b.add_argument("--count", type=int, default=10000)
    b.add_argument("--nm", default="arm-none-eabi-nm")
    b.add_argument("--name-offset", type=lambda s: int(s, 0), required=True,
                   help="offset of OS_TASK.Name")
    b.add_argument("--time-offset", type=lambda s: int(s, 0), required=True,
                   help="offset of the kernel time in OS_Global")
    b.add_argument("--crash-task", default="TCB_Crash")
    b.add_argument("--tasks", default="TCB_WorkerA,TCB_WorkerB,TCB_Delay,TCB_EventWait",
                   help="the tasks whose names the faulting task carries in turn")
    args = ap.parse_args()
    fixture(args) if args.command == "fixture" else bench(args)


if __name__ == "__main__":
    sys.exit(main())
