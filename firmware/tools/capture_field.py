#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The crash capture as a board in the field runs it, under QEMU (the demo's
writer modes, app/field.h), all runs in parallel, each bounded:

    capture_field.py --firmware-dir BUILD/firmware --out DIR --velto velto
                     [--qemu qemu-system-arm] [--jobs N]

- field: a fault on the Cortex-M3 and the Cortex-M4F; the core goes into a
  stored region (a RAM stand-in for flash, 8 KiB, smaller than the RAM, so
  the size budget leaves memory out) and as chunks on UART0, two of them
  lost on purpose; the capture's default done resets the board; the next
  boot writes the stored region out (stored.img), sends the lost chunks again
  on UART1 and the reset record (status.txt). `velto core assemble` must name
  the lost chunks from UART0 alone, and give the stored core from both.
- writer-fault (Cortex-M3 from HardFault, Cortex-M0; both also with the
  fault taken in a handler, IRQ 0): the writer faults; the capture must end
  in done with the status of a fault inside the capture, done running
  outside HardFault (ARMv6-M: at the handler's level).
- nmi: an NMI during the capture is not a second capture.
- unprivileged: an assertion in unprivileged code (Cortex-M4F) records that
  the system registers were not read.
- dcache (Cortex-M7): the data cache is cleaned before done (QEMU's
  instruction log shows the clean; QEMU models no cache, boards verify its
  effect).
- main: a fault in main, on the main stack, with the kernel made to name a
  running task whose stack is the main stack (its record set so in the
  core): `velto report`, on the core and on a probe's dump of it, judges
  that task's stack by the SP it ran with (not by a PSP of 0), ends the
  backtrace at
  Reset_Handler (LR's reset value is no EXC_RETURN), and the core cut at
  several points is reported for what it holds, exit status 0, with a
  warning and each missing piece under what the dump lacks.
- identity: two builds without a build ID, differing in their code
  (extra/cm3-nobuildid-v42200 and extra/cm3-nobuildid-other-v42200): their
  cores are named by the hash of each image (not of nothing), `velto
  report` says so and refuses the other build's program, and `velto
  triage` with both programs in --elf-dir matches each core to its own.
- cfi: gdb stopped in the writer, inside a capture, unwinds through the
  capture's entries to the function that faulted and on to its caller
  (Cortex-M3: a fault, an assertion; ARM926: an undefined instruction, a
  data abort, an assertion; Cortex-R5: a data abort).
Exit status 0 when every check holds."""
import argparse
import concurrent.futures
import json
import os
import shutil
import struct
import subprocess
import sys

import corefile
import faults
import qemu_run
from capture_check import fnv1a64

SELECT = 0xFA170000
MODES = {"plain": 0, "field": 1, "writer-fault": 2, "nmi": 3, "unprivileged": 4, "dcache": 5,
         "main": 6, "handler-writer-fault": 7}
KIND = {f.name: f.kind for f in faults.FAULTS}
# (run name, variant, mode, fault)
RUNS = [
    ("field-cm3", "cm3-v42200", "field", "unmapped-load"),
    ("field-cm4f", "cm4f-v42200", "field", "undefined-instruction"),
    ("writer-fault-cm3", "cm3-v42200", "writer-fault", "unmapped-load"),
    ("writer-fault-cm0", "cm0-v42200", "writer-fault", "undefined-instruction"),
    ("writer-fault-handler-cm0", "cm0-v42200", "handler-writer-fault", "undefined-instruction"),
    ("writer-fault-handler-cm3", "cm3-v42200", "handler-writer-fault", "unmapped-load"),
    ("nmi-cm3", "cm3-v42200", "nmi", "undefined-instruction"),
    ("unprivileged-cm4f", "cm4f-v42200", "unprivileged", "assertion"),
    ("dcache-cm7", "cm7-v42200", "dcache", "unmapped-load"),
    ("main-cm3", "cm3-v42200", "main", "unmapped-load"),
    ("identity-a", "extra/cm3-nobuildid-v42200", "plain", "unmapped-load"),
    ("identity-b", "extra/cm3-nobuildid-other-v42200", "plain", "unmapped-load"),
]
FNV_BASIS = 0xCBF29CE484222325
# The exception done runs in after a writer's fault: thread mode (0), or on
# ARMv6-M with the fault taken in a handler, that handler's level (IRQ 0):
# never inside HardFault (3), where the writer's fault would lock up.
DONE_IPSR = {"writer-fault-handler-cm0": 16}
LOST = [1, 3]  # app/field.c: DemoLost
STORE_SIZE = 8192
RESET_AFTER_CAPTURE, RESET_REASON_KNOWN, RESET_CORE_STORED = 1, 2, 4
FAULTED = -100
FLAG_UNPRIVILEGED, FLAG_OMITTED = 0x40, 0x80


def nm(elf):
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], check=True, capture_output=True,
                         text=True).stdout
    syms = {}
    for line in out.splitlines():
        p = line.split()
        if len(p) >= 3:
            syms[p[-1]] = (int(p[0], 16), int(p[1], 16) if len(p) == 4 else 0)
    return syms


def status_file(folder):
    path = os.path.join(folder, "status.txt")
    if not os.path.exists(path):
        return {}
    out = {}
    for line in open(path):
        name, _, value = line.partition(" ")
        out[name] = int(value.replace(" ", ""))
    return out


def run(args, name, variant, mode, fault):
    json_path = os.path.join(args.firmware_dir, variant + ".json")
    truth = json.load(open(json_path))
    elf = os.path.abspath(os.path.join(os.path.dirname(json_path), truth["elf"]))
    folder = os.path.abspath(os.path.join(args.out, name))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    select = nm(elf)["DemoFaultSelect"][0]
    word = SELECT + (MODES[mode] << 8) + KIND[fault]
    # The board's UARTs go to files here, in place of the variant's.
    qemu_args = list(truth["qemu_args"])
    while "-serial" in qemu_args:
        at = qemu_args.index("-serial")
        del qemu_args[at:at + 2]
    cmd = [args.qemu] + qemu_args + [
        # userspace=on: semihosting from unprivileged code too (the
        # unprivileged assertion's writer), as a debugger's does.
        "-semihosting-config", "enable=on,target=native,userspace=on",
        "-device", "loader,addr=0x%x,data=0x%x,data-len=4" % (select, word),
        "-serial", "file:" + os.path.join(folder, "uart0.bin"),
        "-serial", "file:" + os.path.join(folder, "uart1.bin"),
        "-kernel", elf]
    if mode == "dcache":
        cmd += ["-d", "in_asm", "-D", os.path.join(folder, "qemu.log")]
    try:
        res = subprocess.run(cmd, cwd=folder, stdin=subprocess.DEVNULL, capture_output=True,
                             text=True, timeout=args.seconds)
        status, output = res.returncode, (res.stdout + res.stderr).strip()
    except subprocess.TimeoutExpired:
        status, output = None, "QEMU still ran after %g s (a hang)" % args.seconds
    return dict(name=name, variant=variant, mode=mode, fault=fault, elf=elf, folder=folder,
                status=status, output=output)


def different_addresses(core, a, b):
    """The memory addresses where two cores of the same layout differ; None
    when they differ outside the memory (headers, notes) or in size."""
    if len(a) != len(b):
        return None
    e_phnum = struct.unpack_from("<H", a, 44)[0]
    segments = [struct.unpack_from("<IIIIIIII", a, 52 + 32 * i) for i in range(e_phnum)]
    out = []
    for off in (i for i in range(len(a)) if a[i] != b[i]):
        hit = [v + off - o for t, o, v, _, size, _, _, _ in segments
               if t == 1 and o <= off < o + size]
        if not hit:
            return None
        out.append(hit[0])
    return out


def velto_assemble(args, files, out):
    res = subprocess.run([args.velto, "core", "assemble"] + files + ["--out", out],
                         capture_output=True, text=True, timeout=30)
    return res.returncode, res.stderr


def check_core_basics(core, elf_syms, fault, problems):
    """What every core of the field modes shows: the note's frame holds the
    registers' PC, the identity callbacks' values, the reset record."""
    regs = core.registers()
    note = core.fault()
    frame, device, omitted = core.fault_runs()
    if fault != "assertion":
        if len(frame) not in (8, 26) or note.get("frame_words") != len(frame):
            problems.append("the note's frame has %d words" % len(frame))
        elif frame[6] != regs["pc"]:
            problems.append("the note's frame PC 0x%x, the registers' 0x%x" % (frame[6], regs["pc"]))
    if device.rstrip(b"\0") != b"qemu-board-0001" or note.get("firmware_version") != 0x00010203:
        problems.append("identity %r, version %s" % (device, note.get("firmware_version")))
    if note.get("time_kind") != 2 or not 1767225600 <= note.get("time_low", 0) < 1767229200:
        problems.append("time kind %s value %s" % (note.get("time_kind"), note.get("time_low")))
    if note.get("boot_count") != 1 or note.get("crash_count") != 1:
        problems.append("reset record in the core: boot %s crash %s" % (
            note.get("boot_count"), note.get("crash_count")))
    return note, omitted


def check(args, r):
    problems = []
    folder = r["folder"]
    if r["status"] != 0:
        return ["QEMU ended with status %s: %s" % (r["status"], r["output"][-2000:])]
    st = status_file(folder)
    syms = nm(r["elf"])
    if r["mode"] == "field":
        want = dict(boot=2, crash=1, flags=RESET_AFTER_CAPTURE | RESET_REASON_KNOWN |
                    RESET_CORE_STORED, reason=0x5A, status=0, sequence=1)
        want["resend-past-end"] = -1
        want["stored-after-erase"] = 0
        wrong = {k: st.get(k) for k, v in want.items() if st.get(k) != v}
        if wrong:
            problems.append("after the reset %s, expected %s" % (wrong, want))
        image = open(os.path.join(folder, "stored.img"), "rb").read()
        magic, version, hsize, length, crc, seq, core_id, hcrc = struct.unpack_from("<8I", image)
        stored = image[32:]
        import zlib
        if (magic, version, hsize) != (0x54534356, 1, 32) or length != len(stored) or \
                zlib.crc32(stored) != crc or zlib.crc32(image[:28]) != hcrc:
            problems.append("stored header %s, %d core bytes" % (
                (hex(magic), version, hsize, length, hex(crc)), len(stored)))
        if length > STORE_SIZE - 32:
            problems.append("stored core of %d bytes in a region of %d" % (length, STORE_SIZE))
        uart0 = os.path.join(folder, "uart0.bin")
        uart1 = os.path.join(folder, "uart1.bin")
        part = os.path.join(folder, "part.core")
        code, err = velto_assemble(args, [uart0], part)
        listed = "missing: %s;" % ", ".join(str(i) for i in LOST)
        if code != 1 or listed not in err or os.path.exists(part):
            problems.append("assemble of UART0 alone: status %s, %r" % (code, err.strip()))
        whole = os.path.join(folder, "assembled.core")
        code, err = velto_assemble(args, [uart0, uart1], whole)
        if code != 0 or not os.path.exists(whole):
            problems.append("assemble of both UARTs: status %s, %r" % (code, err.strip()))
            return problems
        core = corefile.load(whole)
        # The streamed and the stored core are the same but for the two
        # writers' own state, which each copied at its own moment.
        mine = [syms[n] for n in ("DemoStore", "DemoStream")]
        differ = different_addresses(core, open(whole, "rb").read(), stored)
        if differ is None or any(not any(a <= x < a + n for a, n in mine) for x in differ):
            problems.append("the assembled core is not the stored one (differences at %s)" % (
                "a header or the notes" if differ is None else
                ", ".join("0x%x" % x for x in differ[:8])))
        note, omitted = check_core_basics(core, syms, r["fault"], problems)
        if not note.get("flags", 0) & FLAG_OMITTED or not omitted:
            problems.append("no memory named as left out (flags 0x%x)" % note.get("flags", 0))
        for tcb in ("TCB_Crash", "TCB_Neighbour"):
            at, size = syms[tcb]
            if core.read(at, size) is None:
                problems.append("%s (high priority) not in the core" % tcb)
        sp = core.registers()["sp"]
        if core.read(sp, 64) is None:
            problems.append("the stack's neighbourhood at 0x%x not in the core" % sp)
        res = subprocess.run([args.velto, "report", "--elf", r["elf"], "--core", whole],
                             capture_output=True, text=True, timeout=60)
        if res.returncode != 0:
            problems.append("velto report on the assembled core: %s" % res.stderr.strip())
        # The stored region's image (header and core) is a core to velto
        # report and velto triage; the report shows the reset record and
        # the device, triage takes the note's time and counts devices.
        image = os.path.join(folder, "stored.img")
        code, rep, err = velto_report(args, r["elf"], ["--core", image])
        want_function = {"unmapped-load": "Demo_LoadUnmapped",
                         "undefined-instruction": "Demo_UndefinedInstruction"}[r["fault"]]
        if code != 0 or rep is None or rep["fault"].get("function") != want_function:
            problems.append("velto report on stored.img: status %s, %s" % (code, err.strip()))
        else:
            resets, device = rep.get("resets") or {}, rep.get("device") or {}
            if (resets.get("boots"), resets.get("captures"), resets.get("reason")) != (1, 1, 0x5A):
                problems.append("the report's reset record %s" % resets)
            if device.get("id") != b"qemu-board-0001".hex() or \
                    device.get("time") != "2026-01-01T00:00:00Z":
                problems.append("the report's device %s" % device)
        res = subprocess.run([args.velto, "triage", "--elf", r["elf"], "--json", image, whole],
                             capture_output=True, text=True, timeout=60)
        groups = json.loads(res.stdout.splitlines()[-1]).get("groups", []) if res.stdout else []
        if res.returncode != 0 or len(groups) != 1 or groups[0].get("devices") != 1 or \
                groups[0].get("first") != "2026-01-01T00:00:00Z" or groups[0].get("count") != 2:
            problems.append("velto triage on stored.img and the assembled core: %s %s" % (
                groups, res.stderr.strip()))
    elif r["mode"] == "plain":
        if not os.path.exists(os.path.join(folder, r["fault"] + ".core")):
            problems.append("no core")
    elif r["mode"] in ("writer-fault", "handler-writer-fault"):
        if st.get("status") != FAULTED:
            problems.append("done heard %s, expected %d (a fault inside the capture)" % (
                st.get("status"), FAULTED))
        if st.get("ipsr") != DONE_IPSR.get(r["name"], 0):
            problems.append("done ran in exception %s, expected %d" % (
                st.get("ipsr"), DONE_IPSR.get(r["name"], 0)))
    else:
        if st.get("status") != 0:
            problems.append("done heard %s, expected 0" % st.get("status"))
        core = corefile.load(os.path.join(folder, "field.core"))
        note, _ = check_core_basics(core, syms, r["fault"], problems)
        if r["mode"] == "nmi":
            if st.get("nmi-pending") != 0:
                problems.append("the NMI was not taken (pending %s)" % st.get("nmi-pending"))
            if note.get("exception") == 2:
                problems.append("the NMI was captured in place of the fault")
        if r["mode"] == "unprivileged":
            if not note.get("flags", 0) & FLAG_UNPRIVILEGED or "cfsr" in note:
                problems.append("flags 0x%x: unprivileged not recorded" % note.get("flags", 0))
            if note.get("assert_line") is None:
                problems.append("the assertion's line is lost")
        if r["mode"] == "main":
            check_main(args, r, problems)
        if r["mode"] == "dcache":
            log = open(os.path.join(folder, "qemu.log"), errors="replace").read()
            if "IN: VC__CleanCaches" not in log:
                problems.append("the data cache clean (VC__CleanCaches) did not run")
    return problems


def gdb_address(elf, expression):
    out = subprocess.run(["gdb-multiarch", "-batch", "-nx", "-ex", "print/x " + expression, elf],
                         capture_output=True, text=True, timeout=60).stdout
    return int(out.strip().split()[-1], 16)


def patched(data, address, value):
    """The core with the word at address set (in its PT_LOAD segments)."""
    out = bytearray(data)
    e_phnum = struct.unpack_from("<H", data, 44)[0]
    for i in range(e_phnum):
        t, off, vaddr, _, size, _, _, _ = struct.unpack_from("<IIIIIIII", data, 52 + 32 * i)
        if t == 1 and vaddr <= address < vaddr + size:
            struct.pack_into("<I", out, off + address - vaddr, value)
    return bytes(out)


def velto_report(args, elf, dump):
    res = subprocess.run([args.velto, "report", "--elf", elf, "--json"] + dump,
                         capture_output=True, text=True, timeout=60)
    try:
        return res.returncode, json.loads(res.stdout), res.stderr
    except ValueError:
        return res.returncode, None, res.stderr


def check_main(args, r, problems):
    """The report's fixes on a firmware that ran on the main stack."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                    "tests", "report"))
    import run_report_e2e
    folder, elf = r["folder"], r["elf"]
    # A kernel whose running task runs on the main stack: WorkerA named
    # running, its record's stack the main stack.
    syms = nm(elf)
    data = open(os.path.join(folder, "field.core"), "rb").read()
    top = syms["__stack_top"][0]
    for expression, value in (("&OS_Global.pCurrentTask", syms["TCB_WorkerA"][0]),
                              ("&TCB_WorkerA.pStackBot", top - 4096),
                              ("&TCB_WorkerA.StackSize", 4096)):
        data = patched(data, gdb_address(elf, expression), value)
    core = os.path.join(folder, "running.core")
    open(core, "wb").write(data)
    probe_args = argparse.Namespace(nm="arm-none-eabi-nm")
    probe = run_report_e2e.probe_dump(probe_args, dict(arch=7, elf=elf), core, folder)
    if probe is None:
        problems.append("no probe dump of the fault in main")
    for label, dump in (("core", ["--core", core]), ("probe", probe or [])):
        if not dump:
            continue
        code, rep, err = velto_report(args, elf, dump)
        if code != 0 or rep is None:
            problems.append("%s: velto report status %s: %s" % (label, code, err.strip()))
            continue
        tasks = {t["name"]: t for t in rep["tasks"]}
        worker = tasks.get("WorkerA", {})
        stack = worker.get("stack", {})
        # (The main stack has no fill pattern: its use is not known.)
        if not worker.get("current") or stack.get("verdict") == "sp-outside" or \
                not top - 4096 <= (stack.get("pointer") or 0) <= top:
            problems.append("%s: the running task's stack judged %s at 0x%x (%s)" % (
                label, stack.get("verdict"), stack.get("pointer") or 0, stack.get("evidence")))
        bad = [n for n, t in tasks.items() if n != "WorkerA" and t["stack"]["verdict"] != "ok"]
        if bad:
            problems.append("%s: stacks not ok: %s" % (label, bad))
        frames = worker.get("backtrace") or []
        names = [f["function"] for f in frames]
        if "Reset_Handler" not in names or any(f["exception"] for f in frames):
            problems.append("%s: the backtrace %s (an exception frame past Reset_Handler?)" % (
                label, names))
        if "PSP" in (worker.get("backtrace_note") or ""):
            problems.append("%s: backtrace note %r" % (label, worker["backtrace_note"]))
        if "main stack" not in rep["fault"].get("mode", ""):
            problems.append("%s: mode %r" % (label, rep["fault"].get("mode")))
    # The core cut short: in the memory, right after the notes, inside the
    # notes (the fault context lost).
    data = open(core, "rb").read()
    notes_end = struct.unpack_from("<I", data, 52 + 32 + 4)[0]
    for cut in (len(data) // 2, notes_end, notes_end - 100):
        path = os.path.join(folder, "cut-%d.core" % cut)
        open(path, "wb").write(data[:cut])
        code, rep, err = velto_report(args, elf, ["--core", path])
        lacks = rep.get("lacks", []) if rep else []
        if code != 0 or not any("cut short" in x for x in lacks) or "warning" not in err:
            problems.append("cut at %d: status %s, lacks %s, stderr %r" % (cut, code, lacks, err))
        elif cut == len(data) // 2 and rep["fault"].get("function") != "Demo_LoadUnmapped":
            problems.append("cut at %d: the fault at %r" % (cut, rep["fault"].get("function")))


def check_identity(args, a, b):
    """Two builds without a build ID, told apart by their images' hashes."""
    problems = []
    cores = {}
    for r in (a, b):
        path = os.path.join(r["folder"], r["fault"] + ".core")
        if not os.path.exists(path):
            return ["%s: no core" % r["name"]]
        core, elf = corefile.load(path), corefile.Elf(r["elf"])
        note = core.fault()
        start, end = note.get("hash_start"), note.get("hash_end")
        image = elf.read(start, end - start) if start is not None and end else None
        want = "%016x" % fnv1a64(image) if image else None
        if elf.build_id is not None or want is None or core.build_id() != want or \
                core.build_id() == "%016x" % FNV_BASIS:
            problems.append("%s: core ID %s, the image's hash %s (range %s-%s)" % (
                r["name"], core.build_id(), want, start, end))
        cores[r["name"]] = (path, r["elf"], core.build_id())
    (core_a, elf_a, id_a), (core_b, elf_b, id_b) = cores[a["name"]], cores[b["name"]]
    if id_a == id_b:
        problems.append("both builds have the ID %s" % id_a)
    # The report: its own program names the build by the hash rule, with no
    # warning; the other build's program is refused (or warned about),
    # naming both IDs.
    for core, elf, own, theirs in ((core_a, elf_a, id_a, id_a), (core_b, elf_b, id_b, id_b),
                                   (core_a, elf_b, id_a, id_b), (core_b, elf_a, id_b, id_a)):
        code, rep, err = velto_report(args, elf, ["--core", core])
        label = "report on %s with %s" % (os.path.basename(os.path.dirname(core)),
                                          os.path.basename(elf))
        said = " ".join((rep or {}).get("warnings", [])) + err
        if own == theirs:
            good = code == 0 and rep is not None and rep.get("build_id_is_hash") and \
                rep.get("build_id") == rep.get("dump_build_id") == own and "names build" not in said
        else:
            good = own in said and theirs in said and "hash of its image" in said and (
                code != 0 or (rep is not None and rep.get("build_id_is_hash")))
        if not good:
            problems.append("%s: status %s, build %s (hash %s), core's %s, said %r" % (
                label, code, (rep or {}).get("build_id"), (rep or {}).get("build_id_is_hash"),
                (rep or {}).get("dump_build_id"), said.strip()))
    # Triage: both programs in one folder; each core is matched to its own
    # (with only one of them there, the other's core finds no program).
    both = os.path.join(args.out, "identity-builds")
    one = os.path.join(args.out, "identity-one-build")
    for folder, elfs in ((both, (elf_a, elf_b)), (one, (elf_a,))):
        shutil.rmtree(folder, ignore_errors=True)
        os.makedirs(folder)
        for elf in elfs:
            shutil.copy(elf, folder)
    for folder, matched in ((both, {core_a: id_a, core_b: id_b}), (one, {core_a: id_a})):
        res = subprocess.run([args.velto, "triage", "--elf-dir", folder, "--json", "--no-group",
                              core_a, core_b], capture_output=True, text=True, timeout=60)
        lines = {}
        for line in res.stdout.splitlines():
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if isinstance(entry, dict) and "dump" in entry:
                lines[entry["dump"]] = entry
        for core in (core_a, core_b):
            entry = lines.get(core, {})
            good = entry.get("build_id") == matched.get(core) and not entry.get("warnings") \
                and entry.get("fault", {}).get("function") == "Demo_LoadUnmapped" \
                if core in matched else "no program of build" in entry.get("error", "")
            if not good:
                problems.append("triage --elf-dir with %d build(s), %s: %s (stderr %r)" % (
                    len(os.listdir(folder)), os.path.basename(os.path.dirname(core)), entry,
                    res.stderr.strip()))
    return problems


# (case, variant, fault, the function that faulted)
CFI = [
    ("cfi-unmapped-load", "cm3-v42200", "unmapped-load", "Demo_LoadUnmapped"),
    ("cfi-assertion", "cm3-v42200", "assertion", "Demo_Assertion"),
    # The ARM entries: undefined instruction (LR - 4), data abort (LR - 8),
    # the assertion.
    ("cfi-arm926-undefined", "arm926-v38802", "undefined-instruction",
     "Demo_UndefinedInstruction"),
    ("cfi-arm926-data-abort", "arm926-v38802", "unaligned", "Demo_Unaligned"),
    ("cfi-arm926-assertion", "arm926-v38802", "assertion", "Demo_Assertion"),
    ("cfi-r5-data-abort", "r5-v38802", "unaligned", "Demo_Unaligned"),
]


def check_cfi(args, name, variant, fault, function):
    """gdb's backtrace from the writer, inside the capture of fault: it
    reaches the function that faulted, and goes on past it to its caller."""
    truth = json.load(open(os.path.join(args.firmware_dir, variant + ".json")))
    elf = os.path.abspath(os.path.join(args.firmware_dir, truth["elf"]))
    folder = os.path.abspath(os.path.join(args.out, name))
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    audio = (["-audiodev", "none,id=snd", "-global", "pl041.audiodev=snd"]
             if truth["port"] == "arm" else [])
    extra = audio + ["-semihosting-config", "enable=on,target=native", "-device",
                     "loader,addr=0x%x,data=0x%x,data-len=4" % (nm(elf)["DemoFaultSelect"][0],
                                                               SELECT + KIND[fault])]
    cwd = os.getcwd()
    os.chdir(folder)  # QEMU writes the core into its working folder
    try:
        started = qemu_run.boot_qemu(args.qemu, truth["qemu_args"] + extra, elf,
                                     dict(os.environ, QEMU_AUDIO_DRV="none"),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        os.chdir(cwd)
    if started is None:
        return ["%s: QEMU did not start" % name]
    qemu, port = started
    try:
        out = subprocess.run(
            ["gdb-multiarch", "-batch", "-nx", "-ex", "target remote 127.0.0.1:%d" % port,
             "-ex", "break VeltoCapture_SemihostWrite", "-ex", "continue", "-ex", "bt 16", elf],
            capture_output=True, text=True, timeout=60)
    finally:
        qemu_run.stop(qemu, seconds=3)
    frames = [line for line in out.stdout.splitlines() if line.startswith("#")]
    at = [i for i, line in enumerate(frames)
          if " %s " % function in line or " %s(" % function in line]
    if not at or at[0] + 1 >= len(frames) or function in frames[at[0] + 1] or \
            "Backtrace stopped" in out.stdout + out.stderr:
        return ["%s: gdb's backtrace from the writer does not reach %s and its caller:\n    %s" % (
            name, function, "\n    ".join(frames + (out.stdout + out.stderr).splitlines()[-3:]))]
    return []


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--firmware-dir", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--velto", required=True)
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=30.0)
    args = ap.parse_args()
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        results = list(pool.map(lambda x: run(args, *x), RUNS))
    failed = 0
    for r in results:
        problems = check(args, r)
        print("%-20s %s" % (r["name"], "ok" if not problems else "FAIL"))
        for p in problems:
            print("  " + p)
        failed += bool(problems)
    named = {r["name"]: r for r in results}
    problems = check_identity(args, named["identity-a"], named["identity-b"])
    print("%-20s %s" % ("identity", "ok" if not problems else "FAIL"))
    for p in problems:
        print("  " + p)
    failed += bool(problems)
    for case in CFI:
        problems = check_cfi(args, *case)
        print("%-20s %s" % (case[0], "ok" if not problems else "FAIL"))
        for p in problems:
            print("  " + p)
        failed += bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
