#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""velto report end to end, over the core files of the crash capture
(cores.json, written by firmware/tools/capture_cores.py: per QEMU run the
variant, the fault, the core and what it must show), or over a core of the
crash fixture (--fixture) until the capture's cores are built:

- `velto report --json` on each core names the fault's class (and the
  class a HardFault escalated from), a reason per status bit set, the
  address, the task, the function and the source line;
- gdb through `velto gdbserver --stdio --core` shows the same backtrace,
  frame for frame, for every task: the one that faulted from the faulting
  instruction (one gdb per program, all its cores in turn), and `monitor
  velto fault` the same fault;
- on a Cortex-M, a probe's dump of the same fault (the core's memory as
  RAM images, an image of the fault status registers at 0xE000ED28, the
  register text of the CPU halted on the fault handler's first
  instruction) gives the same fault, and served to gdb the same top frame
  for the task that faulted;
- the HTML page of one core per program, rendered by headless Chromium:
  the screenshot is not blank and the DOM's text holds the fault, the task
  and every task's name.

Every process is bounded in time; prints one line per check and FAIL lines
with what differed; exit status 0 when all held."""
import argparse
import concurrent.futures
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# Words of the status bits the capture's expectations name (cores.json).
CFSR_WORDS = {
    1 << 0: "instruction access violation (MPU or execute-never region)",
    1 << 1: "data access violation (MPU)",
    1 << 9: "precise data bus error",
    1 << 10: "imprecise bus error: the PC is past the faulting store",
    1 << 16: "undefined instruction",
    1 << 17: "invalid state: Thumb bit clear",
    1 << 24: "unaligned access",
    1 << 25: "divide by zero",
    1 << 20: "stack overflow (PSPLIM)",
}
HFSR_WORDS = {1 << 30: "forced: a configurable fault escalated"}
FSR_WORDS = {0x1: "alignment fault", 0x2: "debug event"}
HANDLERS = {3: "HardFault_Handler", 4: "MemManage_Handler", 5: "BusFault_Handler",
            6: "UsageFault_Handler", 7: "SecureFault_Handler"}


def run(cmd, timeout=60, stderr=subprocess.PIPE):
    return subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=stderr,
                          text=True, timeout=timeout)


# ---------------------------------------------------------------- ELF files

def elf_segments(data, kind):
    """(vaddr, bytes) of the PT_LOAD (kind 1) or PT_NOTE (kind 4) segments."""
    phoff, = struct.unpack_from("<I", data, 28)
    phentsize, phnum = struct.unpack_from("<HH", data, 42)
    out = []
    for i in range(phnum):
        p_type, off, vaddr, _, filesz, _, _, _ = struct.unpack_from(
            "<IIIIIIII", data, phoff + phentsize * i)
        if p_type == kind:
            out.append((vaddr, data[off:off + filesz]))
    return out


def notes(data):
    out = []
    for _, blob in elf_segments(data, 4):
        at = 0
        while at + 12 <= len(blob):
            namesz, descsz, ntype = struct.unpack_from("<III", blob, at)
            desc_at = at + 12 + (namesz + 3) // 4 * 4
            out.append((blob[at + 12:at + 12 + namesz].rstrip(b"\0").decode(), ntype,
                        blob[desc_at:desc_at + descsz]))
            at = desc_at + (descsz + 3) // 4 * 4
    return out


def read_memory(data, address, size):
    for start, blob in elf_segments(data, 1):
        if start <= address and address + size <= start + len(blob):
            return blob[address - start:address - start + size]
    return None


def core_file(loads, note_list):
    """An ELF32 core: the notes in one PT_NOTE, one PT_LOAD per region."""
    def note(owner, ntype, desc):
        name = owner.encode() + b"\0"
        pad = lambda b: b + b"\0" * (-len(b) % 4)
        return struct.pack("<III", len(name), len(desc), ntype) + pad(name) + pad(desc)
    blob = b"".join(note(*n) for n in note_list)
    count = 1 + len(loads)
    header = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01" + b"\0" * 9, 4, 40, 1, 0,
                         52, 0, 0, 52, 32, count, 0, 0, 0)
    at = 52 + 32 * count
    phdrs = struct.pack("<IIIIIIII", 4, at, 0, 0, len(blob), 0, 0, 4)
    at += len(blob)
    body = blob
    for address, data in loads:
        phdrs += struct.pack("<IIIIIIII", 1, at, address, 0, len(data), len(data), 6, 1)
        at += len(data)
        body += data
    return header + phdrs + body


def symbols(nm, elf):
    out = {}
    for line in run([nm, elf]).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            out[parts[2]] = int(parts[0], 16) & ~1
    return out


# ---------------------------------------------------------------- the fixture

def fixture_manifest(args, work):
    """A core of the crash fixture (tests/host/fixtures/crash.S) and its
    expectations, in the form of cores.json."""
    elf = os.path.abspath(args.fixture)
    sym = symbols(args.nm, elf)
    data = open(elf, "rb").read()
    ram = [(a, b) for a, b in elf_segments(data, 1) if a == 0x20000000]
    regs = [0xA0, 0xA1, 0xA2, 0xA3, 0x44444444] + [0] * 7 + [0xA12, sym["crash_sp"],
            sym["crash_mid_ret"] | 1, sym["crash_fault"], 0x01000000, 0]
    prstatus = b"\0" * 72 + struct.pack("<18I", *regs) + b"\0" * 4
    pairs = [(20, 7), (5, 3), (6, 0x8200), (7, 0x40000000), (9, 0x60000000), (8, 0),
             (10, 0), (4, 0xFFFFFFF9), (1, sym["crash_sp"]), (2, 0x20000000)]
    velto = struct.pack("<II", 1, len(pairs)) + b"".join(struct.pack("<II", *p) for p in pairs)
    core = os.path.join(work, "fixture.core")
    with open(core, "wb") as f:
        f.write(core_file(ram, [("CORE", 1, prstatus), ("VELTO", 1, velto)]))
    line = next(n for n, text in enumerate(open(os.path.join(
        HERE, "..", "host", "fixtures", "crash.S")), 1) if text.strip() == "ldr r0, [r4]")
    entry = dict(variant="fixture", cpu="cortex-m3", fault="unmapped-load", elf=elf, core=core,
                 raised=True, function="crash_leaf", file="crash.S", line=line,
                 exception=3, status={"hfsr": 0x40000000, "cfsr": 0x8200},
                 address={"bfar": 0x60000000}, arch=7, task="Main", fpu=False)
    entry["class"] = "HardFault"
    return [entry]


# ---------------------------------------------------------------- checks

def report(args, elf, dump, extra=()):
    res = run([args.velto, "report", "--elf", elf, "--json"] + dump + list(extra))
    if res.returncode != 0:
        raise RuntimeError("velto report %s: exit %d: %s" % (" ".join(dump), res.returncode,
                                                              res.stderr.strip()))
    return json.loads(res.stdout)


def expected_reasons(entry):
    words = []
    status = entry.get("status") or {}
    for bit, text in HFSR_WORDS.items():
        if status.get("hfsr", 0) & bit:
            words.append(text)
    for bit, text in CFSR_WORDS.items():
        if status.get("cfsr", 0) & bit:
            words.append(text)
    for key in ("dfsr", "ifsr"):
        if key in status:
            words.append(FSR_WORDS[status[key]])
    return words


def check_fault(entry, rep, problems):
    f = rep["fault"]
    label = "%s %s" % (entry["variant"], entry["fault"])
    want = dict(kind=entry["class"], task=entry["task"], function=entry["function"],
                line=entry["line"])
    for key, value in want.items():
        if f.get(key) != value:
            problems.append("%s: fault.%s is %r, not %r" % (label, key, f.get(key), value))
    if not (f.get("file") or "").endswith(entry["file"]):
        problems.append("%s: fault.file is %r, not ...%s" % (label, f.get("file"), entry["file"]))
    for words in expected_reasons(entry):
        if words not in f["reasons"]:
            problems.append("%s: no reason %r in %r" % (label, words, f["reasons"]))
    status = entry.get("status") or {}
    if entry["class"] == "HardFault" and status.get("hfsr", 0) & (1 << 30):
        if not f.get("escalated_from"):
            problems.append("%s: a forced HardFault without escalated_from" % label)
    for register, address in (entry.get("address") or {}).items():
        if f.get("address") != address or (f.get("address_register") or "").lower() != register:
            problems.append("%s: fault address %r (%r), not 0x%x (%s)" % (
                label, f.get("address"), f.get("address_register"), address, register))
    faulted = [t for t in rep["tasks"] if t["faulted"]]
    if len(faulted) != 1 or not faulted[0]["backtrace"]:
        problems.append("%s: no faulted task with a backtrace" % label)
    elif faulted[0]["backtrace"][0]["function"] != f.get("function"):
        problems.append("%s: the faulted task's backtrace starts in %r" % (
            label, faulted[0]["backtrace"][0]["function"]))


def probe_dump(args, entry, core_path, work):
    """A probe's dump of the core's fault, taken on the fault handler's
    first instruction: the dump arguments, or None where there is none
    (the ARM ports keep the fault context in CP15)."""
    data = open(core_path, "rb").read()
    found = {(o, t): d for o, t, d in notes(data)}
    pairs = found.get(("VELTO", 1))
    if pairs is None or entry["arch"] not in (6, 7, 8):
        return None
    count, = struct.unpack_from("<I", pairs, 4)
    ctx = dict(struct.unpack_from("<%dI" % (2 * count), pairs, 8)[i:i + 2]
               for i in range(0, 2 * count, 2))
    exception = ctx.get(5, 0)
    if exception not in HANDLERS or 4 not in ctx or 1 not in ctx:
        return None
    handler = symbols(args.nm, entry["elf"]).get(HANDLERS[exception])
    if handler is None:
        return None
    regs = struct.unpack_from("<18I", found[("CORE", 1)], 72)
    # The capture saves the stack pointers as the interrupted code had them;
    # on the handler's first instruction the one the CPU stacked on points
    # at the frame (with FPU state when EXC_RETURN's bit 4 is clear, and a
    # word of padding when the stacked xPSR's bit 9 says so).
    exc_return = ctx[4]
    on_psp = exc_return & 4
    stack = ctx.get(2 if on_psp else 1, regs[13])
    size = 0x20 if exc_return & 0x10 else 0x68
    frame = None
    for pad in (0, 4):
        words = read_memory(data, stack - size - pad, 32)
        if words is not None and struct.unpack("<8I", words)[6] == regs[15]:
            frame = stack - size - pad
    if frame is None:
        return None
    sp = ctx[1] if on_psp else frame
    folder = tempfile.mkdtemp(prefix="probe-", dir=work)
    dump = []
    for i, (address, blob) in enumerate(elf_segments(data, 1)):
        path = os.path.join(folder, "ram%d.bin" % i)
        open(path, "wb").write(blob)
        dump += ["--mem", "0x%x=%s" % (address, path)]
    if entry["arch"] != 6:
        scb = os.path.join(folder, "scb.bin")
        open(scb, "wb").write(struct.pack("<6I", ctx.get(6, 0), ctx.get(7, 0), 0, ctx.get(8, 0),
                                          ctx.get(9, 0), ctx.get(10, 0)))
        dump += ["--mem", "0xE000ED28=%s" % scb]
    # On the handler's first instruction: the interrupted context's r0-r12,
    # sp the main stack, lr EXC_RETURN, IPSR the exception.
    lines = ["r%d 0x%x" % (i, regs[i]) for i in range(13)]
    lines += ["sp 0x%x" % sp, "lr 0x%x" % exc_return, "pc 0x%x" % handler,
              "xpsr 0x%x" % (0x01000000 | exception), "msp 0x%x" % sp]
    if on_psp:
        lines.append("psp 0x%x" % frame)
    text = os.path.join(folder, "cpu.txt")
    open(text, "w").write("\n".join(lines) + "\n")
    return dump + ["--regs", text]


def gdb_backtraces(args, elf, sessions):
    """What gdb shows through `velto gdbserver --stdio` on each dump, by
    key (sessions: (key, the dump's arguments)): the first line of
    `monitor velto fault`, and per thread name the frames of `thread apply
    all bt` as (function, line), "<exception>" for an exception entry; up
    to a frame at address 0, past which gdb unwinds from whatever the dump
    holds at 0."""
    cmd = [args.gdb, "-batch", "-nx", "-ex", "set pagination off", "-ex", "set confirm off"]
    for key, dump in sessions:
        cmd += ["-ex", "echo @@ %s\\n" % key,
                "-ex", "target remote | %s gdbserver --stdio --elf %s %s" % (
                    args.velto, elf, " ".join(dump)),
                "-ex", "monitor velto fault", "-ex", "thread apply all bt 64", "-ex", "disconnect"]
    # One stream: the monitor's output comes on standard error, in order.
    res = run(cmd + [elf], timeout=30 + 10 * len(sessions), stderr=subprocess.STDOUT)
    out, key, thread = {}, None, None
    for line in res.stdout.splitlines():
        if line.startswith("@@ "):
            key, thread = line[3:].strip(), None
            out[key] = {"fault": None, "threads": {}}
            continue
        if key and line.startswith("Fault: ") and out[key]["fault"] is None:
            out[key]["fault"] = line[len("Fault: "):]
            continue
        m = re.match(r'^Thread \d+ \(Thread \S+ "(.*)" \(.*\)\):$', line)
        if m and key:
            thread = m.group(1)
            out[key]["threads"][thread] = []
            continue
        frames = out.get(key, {}).get("threads", {}).get(thread)
        if frames is None or (frames and frames[-1] == ("0", None)):
            continue
        if "Could not fetch required FPCCR content" in line:
            out[key]["fpccr"] = out[key].get("fpccr", set()) | {thread}
            continue
        if re.match(r"^#\d+\s+<signal handler called>", line):
            frames.append(("<exception>", None))
            continue
        m = re.match(r"^#\d+\s+(?:(0x[0-9a-f]+) in )?(\S+) \(.*?\)(?: at (\S+):(\d+))?$", line)
        if m:
            if m.group(1) and int(m.group(1), 16) == 0:
                frames.append(("0", None))
            else:
                frames.append((m.group(2), int(m.group(4)) if m.group(4) else None))
    for shown in out.values():
        for frames in shown["threads"].values():
            if frames and frames[-1] == ("0", None):
                frames.pop()
    return out, res.stdout


def report_frames(task):
    return [("<exception>", None) if f["exception"] else (f["function"] or "??", f["line"])
            for f in task["backtrace"]]


def png_is_blank(path):
    """True when every row of the PNG is the same (a page of one colour)."""
    data = open(path, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return True
    width, height, depth, colour = struct.unpack_from(">IIBB", data, 16)
    idat, at = b"", 8
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        if kind == b"IDAT":
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = len(raw) // height
    rows = {raw[i * stride + 1:(i + 1) * stride] for i in range(height)}
    return len(rows) <= 2


def check_html(args, entry, rep, work, problems):
    label = "%s %s" % (entry["variant"], entry["fault"])
    page = os.path.join(work, "%s-%s.html" % (entry["variant"], entry["fault"]))
    res = run([args.velto, "report", "--elf", entry["elf"], "--core", entry["core"], "--html",
               page])
    if res.returncode != 0:
        problems.append("%s: velto report --html: %s" % (label, res.stderr.strip()))
        return
    chromium = [args.chromium, "--headless", "--disable-gpu", "--no-first-run"]
    if os.geteuid() == 0:
        chromium.append("--no-sandbox")
    url = "file://" + os.path.abspath(page)
    dom = run(chromium + ["--dump-dom", url], timeout=60).stdout
    text = re.sub(r"<[^>]*>", " ", dom)
    text = text.replace("&amp;", "&").replace("&lt;", "<").replace("&gt;", ">")
    wanted = [rep["fault"]["summary"], rep["fault"]["task"]] + [t["name"] for t in rep["tasks"]]
    for words in wanted:
        if words and words not in text:
            problems.append("%s: the rendered page does not show %r" % (label, words))
    shot = page + ".png"
    run(chromium + ["--screenshot=" + shot, "--window-size=1000,1400", url], timeout=60)
    if not os.path.exists(shot) or png_is_blank(shot):
        problems.append("%s: the screenshot of the page is blank or missing" % label)


def check_program(args, elf, entries, work):
    problems, done = [], []
    for entry in entries:
        try:
            rep = report(args, elf, ["--core", entry["core"]])
        except (RuntimeError, ValueError, subprocess.TimeoutExpired) as e:
            problems.append("%s %s: %s" % (entry["variant"], entry["fault"], e))
            continue
        entry["report"] = rep
        check_fault(entry, rep, problems)
        probe = probe_dump(args, entry, entry["core"], work)
        entry["probe"] = probe
        if probe is not None:
            try:
                again = report(args, elf, probe)["fault"]
            except (RuntimeError, ValueError, subprocess.TimeoutExpired) as e:
                problems.append("%s %s probe dump: %s" % (entry["variant"], entry["fault"], e))
            else:
                for key in ("kind", "escalated_from", "reasons", "address", "pc", "function",
                            "file", "line", "task"):
                    if again.get(key) != rep["fault"].get(key):
                        problems.append("%s %s: the probe's dump says %s %r, the core %r" % (
                            entry["variant"], entry["fault"], key, again.get(key),
                            rep["fault"].get(key)))
        done.append(entry)
    sessions = [(e["core"], ["--core", e["core"]]) for e in done]
    sessions += [(e["core"] + " (probe)", e["probe"]) for e in done if e.get("probe")]
    shown, output = gdb_backtraces(args, elf, sessions)
    for entry in done:
        label = "%s %s" % (entry["variant"], entry["fault"])
        seen = shown.get(entry["core"], {"fault": None, "threads": {}})
        summary = entry["report"]["fault"]["summary"]
        if seen["fault"] != summary:
            problems.append("%s: monitor velto fault says %r, the report %r" % (
                label, seen["fault"], summary))
        for task in entry["report"]["tasks"]:
            ours, gdbs = report_frames(task), seen["threads"].get(task["name"])
            # Past a pc without CFI (code written in assembly) gdb guesses
            # from the instructions, the report stops and says so: there
            # the report's frames are the first of gdb's.
            guessed = (task["backtrace_note"] or "").startswith("no unwind information")
            # A core holds no FPCCR: gdb stops at an exception frame with
            # FPU state, which the report steps over (EXC_RETURN says its
            # size); up to there both agree.
            if task["name"] in seen.get("fpccr", set()) and gdbs and ours[:len(gdbs)] == gdbs:
                continue
            if gdbs != ours and not (guessed and gdbs and gdbs[:len(ours)] == ours):
                problems.append("%s: task %s: gdb's backtrace %r, the report's %r" % (
                    label, task["name"], gdbs, ours))
        # The probe's dump, served to gdb: the task that faulted starts at
        # the faulting instruction as on the core.
        if entry.get("probe"):
            probe = shown.get(entry["core"] + " (probe)", {"fault": None, "threads": {}})
            for task in entry["report"]["tasks"]:
                if not task["faulted"]:
                    continue
                gdbs = probe["threads"].get(task["name"]) or []
                ours = report_frames(task)
                if gdbs[:1] != ours[:1] or probe["fault"] != summary:
                    problems.append("%s: on the probe's dump gdb shows %r and %r, the core's "
                                    "report %r and %r" % (label, gdbs[:1], probe["fault"],
                                                          ours[:1], summary))
    if any("gdb" in p for p in problems):
        problems.append("  gdb said:\n    " + output.strip().replace("\n", "\n    "))
    print("%s: %d cores, %d backtraces compared with gdb's" % (
        os.path.basename(elf), len(done), sum(len(e["report"]["tasks"]) for e in done)))
    return problems, len(done)


def check_probe_manifest(args, probe, base, entries):
    """The capture's probe dump of one fault (QEMU halted on the fault
    handler's first instruction: RAM, fault status and FP context images,
    gdb's register text, which has no PSP): the same fault as the core of
    that fault, and where the exception frame is on the process stack, the
    report says PSP is missing rather than guessing a faulting instruction."""
    core = next((e for e in entries if e["variant"] == probe["variant"] and
                 e["fault"] == probe["fault"] and "report" in e), None)
    if core is None:
        return ["probe dump of %s %s: no core of that fault" % (probe["variant"], probe["fault"])]
    dump = []
    for image in probe["mem"]:
        dump += ["--mem", "0x%x=%s" % (image["address"], os.path.join(base, image["file"]))]
    dump += ["--regs", os.path.join(base, probe["regs"])]
    try:
        rep = report(args, os.path.join(base, probe["elf"]), dump)
    except (RuntimeError, ValueError, subprocess.TimeoutExpired) as e:
        return ["probe dump: %s" % e]
    problems = []
    label = "probe dump of %s %s" % (probe["variant"], probe["fault"])
    for key in ("kind", "escalated_from", "reasons", "address", "task"):
        if rep["fault"].get(key) != core["report"]["fault"].get(key):
            problems.append("%s: %s %r, the core %r" % (label, key, rep["fault"].get(key),
                                                        core["report"]["fault"].get(key)))
    same_place = all(rep["fault"].get(k) == core["report"]["fault"].get(k)
                     for k in ("pc", "function", "line"))
    says_psp = any("PSP" in lack for lack in rep["lacks"])
    if not same_place and not (says_psp and rep["fault"]["pc"] is None):
        problems.append("%s: the faulting instruction %r, the core's %r, and no word of PSP in "
                        "%r" % (label, rep["fault"].get("pc"), core["report"]["fault"].get("pc"),
                                rep["lacks"]))
    print("%s: %s" % (label, "the same fault and place" if same_place else
                      "the same fault; the place needs PSP, which it lacks"))
    return problems


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velto", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--chromium", default="")
    ap.add_argument("--jobs", type=int, default=4)
    ap.add_argument("--cores", help="cores.json of the crash capture")
    ap.add_argument("--fixture", help="the crash fixture's ELF file, in place of --cores")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="velto-report-e2e-")
    if args.fixture:
        entries = fixture_manifest(args, work)
    else:
        manifest = json.load(open(args.cores))
        base = os.path.dirname(os.path.abspath(args.cores))
        entries = [e for e in manifest["cores"] if e["raised"]]
        for e in entries:
            e["elf"] = os.path.join(base, e["elf"])
            e["core"] = os.path.join(base, e["core"])
    by_program = {}
    for e in entries:
        by_program.setdefault(e["elf"], []).append(e)
    problems, checked = [], 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for found, count in pool.map(lambda item: check_program(args, item[0], item[1], work),
                                     by_program.items()):
            problems += found
            checked += count
    if not args.fixture and manifest.get("probe"):
        problems += check_probe_manifest(args, manifest["probe"], base, entries)
    for line in problems:
        print("FAIL: " + line)
    print("report e2e: %d cores of %d programs, %d problems" % (checked, len(by_program),
                                                                 len(problems)))
    return 1 if problems or not checked else 0


if __name__ == "__main__":
    sys.exit(main())
