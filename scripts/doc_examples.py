#!/usr/bin/python3
# SPDX-License-Identifier: Apache-2.0
"""Checks the documentation's examples against the demo firmware they name,
or rewrites them from it (--update).

An example is marked in the Markdown by an HTML comment, which a reader of
the rendered page does not see, right before its indented block:

    <!-- example FIRMWARE[ FAULT]: SESSION[; threads=TASK,...] -->

FIRMWARE is a variant of the test kernel (cm4f-v42200), FAULT one of its
capture cores (unmapped-load). SESSION says what produced the block:

  velto ARGS       the command's standard output; `firmware.elf` and
                   `crash.core` stand for the variant's program and core
  velto top at 80x24
                   velto top's view in a terminal of 80x24 on the variant
                   under QEMU, after a few seconds of refreshes
  velto trace --stats of the schedule
                   the statistics of the variant's known-schedule workload,
                   recorded live under QEMU on its counted instruction clock
  gdb live         a gdb session through velto gdbserver in front of QEMU,
                   halted at reset: the block's `(gdb) COMMAND` lines are
                   run in order (`continue` followed by `^C` runs the
                   target for a second) and the lines under each are
                   its output; with threads=, the block's `thread N`
                   commands select those tasks, in order, whatever their
                   thread numbers
  gdb core         the same on the core, served by `velto gdbserver --stdio`
  core summary     the core's notes, registers and fault record as
                   firmware/tools/corefile.py reads them

A block shows the output, or a part of it: a line `...` stands for any
number of lines, and `...` inside a line for any text. Values that differ
from run to run (times, ports, the time-sliced workers' counters, states and
stacks) are masked before the comparison; the firmware's paths are shown as
the package installs them (/usr/share/velto/firmware).

Values quoted in prose are marked the same way, before their paragraph:

    <!-- facts FIRMWARE: "TEMPLATE" "TEMPLATE" ... -->

Each TEMPLATE is text with {TASK.KEY} fields, filled from the variant's
`velto demo` run: id (0x20000DF0), tid (the decimal thread id gdb shows),
idl (0x20000df0, as velto's messages write it) and stack (the task window's
stack text); {TASK.thread}, its thread number in gdb after a second's run
(not the workers': theirs change); {FAULT.line}, the line of a capture
core's fault (cores.json); {schedule.events} and {schedule.slots}, the
events of the known-schedule trace workload and the ring's slots;
{SYMBOL.addr} and {SYMBOL.ADDR}, a symbol's address in lower- and
uppercase hex. It must appear, filled, in the paragraph or block that
follows; several markers may stand before one paragraph.

Exit status: 0 when every example matches (or was rewritten), 1 when one
differs (each difference is shown), 2 on a marker the script cannot run."""
import argparse
import difflib
import glob
import json
import os
import queue
import re
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "firmware", "tools"))
sys.path.insert(0, os.path.join(ROOT, "tests", "proxy", "e2e"))

import corefile  # noqa: E402
from gdbserver_run import run_gdb, start_gdbserver  # noqa: E402
from qemu_run import boot_qemu, stop  # noqa: E402

INSTALLED_FIRMWARE = "/usr/share/velto/firmware"
EXAMPLE = re.compile(r"^<!-- example (?P<firmware>[\w.-]+)(?: (?P<fault>[\w-]+))?: "
                     r"(?P<session>[^;]*?)(?:; threads=(?P<threads>[\w,]+))? -->$")
FACTS = re.compile(r"^<!-- facts (?P<firmware>[\w.-]+): (?P<templates>.*) -->$")
SKIP = "..."
PROMPT = "(gdb) "
UNSHOWN = "\0"  # a command whose output the block leaves out
# What only an example of the demo firmware shows: a line of its sources, a
# thread id as gdb gives it, a demo task's id. Outside a marked example such
# a value would go stale unnoticed.
DEMO_VALUE = re.compile(r"app/\w+\.c:\d+|Thread 5\d{8}\b|Thread \d+ \"|"
                        r"\d+ / \d+ @ 0x[0-9A-F]+|"
                        r"\b(?:Delay|EventWait|SemaWait|MboxGet|MboxPut|WorkerA|WorkerB)\b"
                        r".*\b(?:0x)?2000[0-9A-Fa-f]{4}\b")
FIELD = re.compile(r"\{([\w-]+)\.(\w+)\}")
# What each fact looks like in the text, whatever its value.
FACT_SHAPE = {"id": r"0x[0-9A-F]+", "idl": r"0x[0-9a-f]+", "tid": r"[0-9]+",
              "stack": r"(?:[0-9]+|N/A) / [0-9]+ @ 0x[0-9A-F]+", "thread": r"[0-9]+",
              "line": r"[0-9]+", "events": r"[0-9]+", "slots": r"[0-9]+",
              "addr": r"0x[0-9a-f]+", "ADDR": r"0x[0-9A-F]+"}


class MarkerError(Exception):
    pass


# -- the Markdown side -------------------------------------------------------

def block_after(lines, start):
    """The indented block that follows line start (blank lines inside it
    included), as (first, end) line indexes; end excluded."""
    first = start + 1
    while first < len(lines) and not lines[first].strip():
        first += 1
    end = first
    while end < len(lines):
        if lines[end].startswith("    "):
            end += 1
        elif not lines[end].strip() and end + 1 < len(lines) and lines[end + 1].startswith("    "):
            end += 1
        else:
            break
    if end == first:
        raise MarkerError("no indented block after the marker")
    return first, end


def paragraph_after(lines, start):
    """The paragraph (or block) that follows line start and the markers
    after it, as (first, end)."""
    first = start + 1
    while first < len(lines) and (not lines[first].strip() or
                                  FACTS.match(lines[first].strip())):
        first += 1
    if first < len(lines) and lines[first].startswith("    "):
        return block_after(lines, start)
    end = first
    while end < len(lines) and lines[end].strip() and \
            not lines[end].lstrip().startswith("<!--"):
        end += 1
    return first, end


def dedent(block):
    return [line[4:] if line.startswith("    ") else line.strip() for line in block]


# -- matching a block against output ----------------------------------------

def collapse(text):
    return " ".join(text.split())


def shape(text):
    """A pattern for text whose numbers may have changed: every run of hex
    digits that holds a decimal digit may be any run of them, whitespace any
    whitespace."""
    out = []
    for token in re.split(r"(\s+|[0-9A-Fa-fx]*[0-9][0-9A-Fa-fx]*)", text):
        if not token:
            continue
        if token.isspace():
            out.append(r"\s+")
        elif re.fullmatch(r"[0-9A-Fa-fx]*[0-9][0-9A-Fa-fx]*", token):
            out.append(r"[0-9A-Fa-fx]+")
        else:
            out.append(re.escape(token))
    return "".join(out)


def line_pattern(doc_line, exact):
    """The doc line as a regex over an output line: its parts between `...`
    are groups (the shown text), `...` any text."""
    parts = doc_line.split("...")
    groups = [("(" + (re.escape(p) if exact else shape(p)) + ")") for p in parts]
    return re.compile(r"^\s*" + "(?:.*?)".join(groups) + r"\s*$")


def rebuild(doc_line, line):
    """The doc line as the output line gives it: where the doc line leaves
    parts out (`...`), its shown parts taken from the output line; a doc
    line that ends in `...` and whose parts no longer fit shows as many
    words of the output line as it showed."""
    if SKIP not in doc_line:
        return line.rstrip()
    indent = doc_line[:len(doc_line) - len(doc_line.lstrip())]
    raw = line_pattern(doc_line.strip(), exact=False).match(line)
    if raw:
        return indent + SKIP.join(raw.groups())
    head = doc_line.strip()
    if head.endswith(SKIP) and head.count(SKIP) == 1:
        words = len(head[:-len(SKIP)].split())
        cut = re.match(r"^\s*(?:\S+\s+){%d}" % words, line + " ")
        if cut:
            return indent + cut.group(0).strip() + " " + SKIP
    return line.rstrip()


def compare(doc, output, mask):
    """Aligns the doc lines with the output lines in order: the block may
    start anywhere in the output and end before its end; a `...` line skips
    any number of lines; blank lines are layout. Returns (differences,
    new_doc): each difference a (doc line, output line or None) pair;
    new_doc the block rewritten from the output, or None when a doc line
    has no counterpart at all."""
    shown = [index for index, line in enumerate(output) if line.strip()]
    masked = {index: collapse(mask(output[index])) for index in shown}
    differences, new_doc = [], []
    position, skipping = 0, True
    for doc_line in doc:
        if doc_line == UNSHOWN or doc_line.strip() == SKIP:
            if doc_line != UNSHOWN:
                new_doc.append(doc_line)
            skipping = True
            continue
        if not doc_line.strip():
            new_doc.append(doc_line)
            continue
        wanted = collapse(mask(doc_line))
        like = line_pattern(wanted, exact=False)
        last = len(shown) if skipping else min(position + 1, len(shown))
        found = next((k for k in range(position, last) if like.match(masked[shown[k]])), None)
        if found is None:
            # No line of the same shape where it should be: the line's text
            # changed. Its counterpart is the most alike line there, if any.
            alike = [(difflib.SequenceMatcher(None, wanted, masked[shown[k]]).ratio(), -k)
                     for k in range(position, last)]
            best = max(alike, default=(0, 0))
            if best[0] < 0.6:
                differences.append((doc_line, None))
                return differences, None
            position = -best[1]
            here = output[shown[position]]
            differences.append((doc_line, here))
            new_doc.append(here.rstrip())
            position, skipping = position + 1, False
            continue
        line = output[shown[found]]
        if line_pattern(wanted, exact=True).match(masked[shown[found]]):
            new_doc.append(doc_line)
        else:
            differences.append((doc_line, line))
            new_doc.append(rebuild(doc_line, line))
        position, skipping = found + 1, False
    return differences, new_doc


# -- volatile values ---------------------------------------------------------

# The time-sliced workers take turns: which one runs when the demo halts,
# its count, and how deep its stack has been, differ from run to run.
WORKER_ROW = re.compile(r"^(\s*)(\*\s+|   )?(Worker[AB])(\s+)\d+(\s+100\s+)(?:Ready|Executing)"
                        r"(\s+0\s+)\d+ / (\d+) @ 0x[0-9A-F]+(\s+[0-9A-F]{8}\s+0\s+)\d+%")
# The time-sliced workers take turns: which one runs at a stop, and so its
# thread number (gdb numbers the stop's thread first), its state and frame,
# differ from run to run. Each keeps its thread id.
THREAD_ROW = re.compile(r"^(\s*)\*?\s*\d+(\s+Thread )(\d+) \"(Worker[AB])\" "
                        r"\((?:Executing|Ready), priority 100\).*$")


def mask_common(line):
    line = re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", line)
    line = re.sub(r"\b\d+\.\d+ ms\b", "T ms", line)
    return line


def mask_demo(line):
    line = mask_common(line)
    # Where the first ticks fall as the tasks start differs from run to run:
    # a task may be activated twice before it blocks (MboxGet and MboxPut
    # share a priority and a time slice), and a timeout is a tick later.
    line = re.sub(r"^(\s*\S+\s+)\d+(\s+\d+\s+(?:Suspended|Waiting))", r"\1N\2", line)
    line = re.sub(r"(, with Timeout\s+)\d+\b", r"\1TICKS", line)
    line = WORKER_ROW.sub(r"\1  \3\4N\5STATE\6USED / \7 @ SP\8USE%", line)
    line = re.sub(r"^Worker[AB] \(id 0x[0-9A-F]+\), running", "Worker (running)", line)
    return line


def gdb_mask(facts):
    """The mask of a gdb session on a firmware whose tasks are facts."""
    def worker(m):
        own = facts.get(m.group(4), {}).get("tid") == m.group(3)
        return "%sN%sTID%s \"Worker\" (STATE)" % (m.group(1), m.group(2), "" if own else
                                                   " (not %s's)" % m.group(4))

    def mask(line):
        line = THREAD_ROW.sub(worker, mask_common(line))
        return re.sub(r"^(Thread \d+) \"Worker[AB]\" received signal SIGINT",
                      r"\1 WORKER SIGINT", line)
    return mask


# -- the runs ----------------------------------------------------------------

class Firmware:
    """One variant of the test kernel in the build: its program, its truth
    file (QEMU's machine), its demo port and its capture cores."""

    def __init__(self, args, name):
        self.args = args
        self.name = name
        truth_path = os.path.join(args.firmware_dir, name + ".json")
        if not os.path.exists(truth_path):
            raise MarkerError("no firmware %s in %s" % (name, args.firmware_dir))
        self.truth = json.load(open(truth_path))
        self.elf = os.path.join(args.firmware_dir, self.truth["elf"])
        self.port = self.truth["cpu"]
        self._demo = None
        self._threads = None

    def cores(self):
        if not os.path.exists(self.args.cores):
            raise MarkerError("no %s: the capture's cores are made by `cmake --build BUILD "
                              "--target velto_firmware_cores`" % self.args.cores)
        return json.load(open(self.args.cores))["cores"]

    def core(self, fault):
        for entry in self.cores():
            if entry["variant"] == self.name and entry["fault"] == fault and entry["core"]:
                return os.path.join(os.path.dirname(self.args.cores), entry["core"])
        raise MarkerError("no %s core of %s in %s" % (fault, self.name, self.args.cores))

    def boot(self, extra=()):
        """The variant under QEMU, halted at reset: (proc, gdbstub port)."""
        env = dict(os.environ, QEMU_AUDIO_DRV="none")
        started = boot_qemu(self.args.qemu, self.truth["qemu_args"] + list(extra), self.elf, env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if started is None:
            raise MarkerError("QEMU did not start for " + self.name)
        return started

    def installed(self, text):
        return text.replace(os.path.realpath(self.args.firmware_dir), INSTALLED_FIRMWARE) \
                   .replace(self.args.firmware_dir.rstrip("/"), INSTALLED_FIRMWARE)

    def velto(self, argv, fault=None):
        subst = {"firmware.elf": self.elf}
        if fault:
            subst["crash.core"] = self.core(fault)
        argv = [subst.get(a, a) for a in argv]
        if argv[:1] == ["demo"]:
            argv += ["--firmware", self.args.firmware_dir]
        result = subprocess.run([self.args.velto] + argv, capture_output=True, text=True,
                                timeout=120, stdin=subprocess.DEVNULL)
        if result.returncode != 0:
            raise MarkerError("velto %s: exit %d\n%s" % (" ".join(argv), result.returncode,
                                                          result.stderr))
        return self.installed(result.stdout)

    def demo(self):
        """The `velto demo` run of this variant, once."""
        if self._demo is None:
            self._demo = self.velto(["demo", "--port", self.port])
        return self._demo

    def trace_facts(self):
        """The known-schedule workload's event count (the ring ends
        holding it) and the ring's slots."""
        schedule = self.truth.get("trace", {}).get("schedule")
        return {"schedule": {"events": str(len(schedule["events"])),
                             "slots": str(self.truth["trace"]["capacity"])}} if schedule else {}

    def fault_facts(self):
        """What cores.json says of each of this variant's faults: its line."""
        return {e["fault"]: {"line": str(e["line"])} for e in self.cores()
                if e["variant"] == self.name and e.get("line") is not None}

    def symbol_facts(self, names):
        """The addresses of those of names that are symbols of the program."""
        out = subprocess.run([self.args.nm, self.elf], check=True, capture_output=True,
                             text=True, timeout=30).stdout
        found = {}
        for line in out.splitlines():
            parts = line.split()
            if len(parts) == 3 and parts[2] in names:
                address = int(parts[0], 16)
                found[parts[2]] = {"addr": "0x%x" % address, "ADDR": "0x%X" % address}
        return found

    def thread_facts(self):
        """Each task's thread number in gdb after a second's run, through
        velto gdbserver (once). The workers' numbers change from run to run
        (gdb numbers the stop's thread first): they are not facts."""
        if self._threads is None:
            run_gdb_session(self, [PROMPT + "continue", PROMPT + "info threads"], None, [])
        return {name: {"thread": number} for name, number in self._threads.items()
                if not name.startswith("Worker")}

    def facts(self):
        out = {}
        for line in self.demo().splitlines():
            m = re.match(r"^\s*\*?\s+(\S+)\s+.*?\s(\d+|N/A) / (\d+) @ (0x[0-9A-F]+)"
                         r"\s+([0-9A-F]{8})\s", line)
            if m:
                task, ident = m.group(1), int(m.group(5), 16)
                out[task] = {"id": "0x%08X" % ident, "tid": str(ident), "idl": "0x%x" % ident,
                             "stack": "%s / %s @ %s" % m.group(2, 3, 4)}
        return out


def gdb_script(commands, threads):
    """The Python script gdb runs: each command echoed as `(gdb) COMMAND`,
    then its output; `continue` then `^C` runs the target for a second."""
    return "\n".join([
        "import gdb, threading",
        "commands = %r" % (commands,),
        "threads = %r" % (threads,),
        "def selected(name):",
        "    for t in gdb.selected_inferior().threads():",
        "        if t.name == name:",
        "            return t.num",
        "    raise gdb.GdbError('no thread ' + name)",
        "print('DOC-EXAMPLE-BEGIN')",
        "for command in commands:",
        "    if command.startswith('thread ') and command.split()[1].isdigit() and threads:",
        "        command = 'thread %d' % selected(threads.pop(0))",
        "    print('(gdb) ' + command, flush=True)",
        "    if command == 'continue':",
        "        timer = threading.Timer(1.0, lambda: gdb.post_event("
        "lambda: gdb.execute('interrupt')))",
        "        timer.start()",
        "        out = gdb.execute('continue', to_string=True)",
        "        timer.cancel()",
        "        print('^C')",
        "        print(out, end='', flush=True)",
        "        continue",
        "    try:",
        "        print(gdb.execute(command, to_string=True), end='', flush=True)",
        "    except gdb.error as e:",
        "        print(e)",
        "print('DOC-EXAMPLE-END')",
        ""])


def run_top(fw, seconds=2.0, bound=20.0):
    """velto top's screen at 80x24 (in a tmux of its own) on the variant
    under QEMU, refreshing every 0.2 s: once it has drawn for seconds and
    two screens a refresh apart differ only in what changes from run to run
    (the first refreshes scan the stacks), within bound seconds."""
    tmux = ["tmux", "-L", "velto-docs-%d" % os.getpid()]

    def screen():
        return subprocess.run(tmux + ["capture-pane", "-p", "-t", "top"], capture_output=True,
                              text=True, timeout=10).stdout

    qemu = None
    try:
        qemu, qport = fw.boot()
        command = "NO_COLOR=1 %s top --elf %s --gdb 127.0.0.1:%d --interval 0.2" % (
            fw.args.velto, fw.elf, qport)
        subprocess.run(tmux + ["new-session", "-d", "-s", "top", "-x", "80", "-y", "24", command],
                       check=True, timeout=10)
        deadline = time.monotonic() + bound
        now = ""
        while "q quit" not in now and time.monotonic() < deadline:
            time.sleep(0.1)
            now = screen()
        if "q quit" not in now:
            raise MarkerError("velto top did not draw its view:\n" + now)
        time.sleep(seconds)
        before, now = None, screen()
        while before != [mask_top(l) for l in now.split("\n")] and time.monotonic() < deadline:
            before = [mask_top(l) for l in now.split("\n")]
            time.sleep(0.4)
            now = screen()
        subprocess.run(tmux + ["send-keys", "-t", "top", "q"], timeout=10)
        return now
    finally:
        subprocess.run(tmux + ["kill-server"], stderr=subprocess.DEVNULL, timeout=10)
        stop(qemu)


def run_trace_schedule(fw):
    """velto trace --stats over the variant's known-schedule workload, which
    QEMU runs on a counted instruction clock: the same events every run."""
    schedule = fw.truth.get("trace", {}).get("schedule")
    if not schedule:
        raise MarkerError("%s has no known-schedule workload" % fw.name)
    qemu = None
    try:
        qemu, qport = fw.boot(schedule["qemu_args"])
        return fw.velto(["trace", "--elf", "firmware.elf", "--gdb", "127.0.0.1:%d" % qport,
                         "--duration", "1", "--stats"])
    finally:
        stop(qemu)


def mask_trace(line):
    return re.sub(r"^\d+ drains over [\d.]+ s; the target was halted [\d.]+ s \([\d.]+ %\)$",
                  "DRAINS", line)


def mask_top(line):
    """velto top's view: the costs and counts of a refresh, the shares and
    rates of the workers (they take turns, and swap places in the CPU
    order), every history."""
    line = re.sub(r"halted [\d.]+ ms \([\d.]+%\), \d+ round trips?, [\d.]+ KB",
                  "halted T ms (P%), N round trips, K KB", line)
    line = re.sub(r"kernel time \d+", "kernel time T", mask_common(line))
    line = re.sub(r"^Worker[AB]\s+(?:ready|running)\s+100\s.*$", "Worker STATE 100", line)
    return re.sub(r"[\u2581-\u2588]+\s*$", "HISTORY", line)


def run_gdb_session(fw, doc, fault, threads):
    commands = [line[len(PROMPT):].strip() for line in doc if line.startswith(PROMPT)]
    with tempfile.TemporaryDirectory() as work:
        script = os.path.join(work, "session.py")
        with open(script, "w") as f:
            f.write(gdb_script(commands, list(threads)))
        env = dict(os.environ, QEMU_AUDIO_DRV="none")
        if fault:
            target = "| %s gdbserver --stdio --elf %s --core %s" % (fw.args.velto, fw.elf,
                                                                  fw.core(fault))
            out = run_gdb(fw.args.gdb, fw.elf, target, script, env, timeout=90)
        else:
            qemu = proxy = None
            try:
                qemu, qport = fw.boot()
                log = queue.Queue()
                proxy, port = start_gdbserver(fw.args.velto,
                                              ["--elf", fw.elf, "--upstream",
                                               "127.0.0.1:%d" % qport], log)
                if port is None:
                    raise MarkerError("velto gdbserver did not start")
                out = run_gdb(fw.args.gdb, fw.elf, "127.0.0.1:%d" % port, script, env,
                              timeout=90)
            finally:
                stop(proxy)
                stop(qemu)
    if "DOC-EXAMPLE-END" not in out:
        raise MarkerError("the gdb session did not end:\n" + out)
    body = out.split("DOC-EXAMPLE-BEGIN\n", 1)[1].split("DOC-EXAMPLE-END", 1)[0]
    if not fault and fw._threads is None and "info threads" in commands:
        fw._threads = dict((name, number) for number, name in
                           re.findall(r"^\*?\s*(\d+)\s+Thread \d+ \"([^\"]*)\"", body, re.M))
    return fw.installed(body)


def core_summary(fw, fault):
    """The core's notes, registers and fault record, in the words of
    docs/core-format.md's example."""
    core = corefile.load(fw.core(fault))
    notes = []
    for owner, ntype, desc in core.notes:
        kind = ("0x%x" % ntype) if ntype >= 0x100 else str(ntype)
        notes.append("%s/%s (%d)" % (owner, kind, len(desc)) if owner != "VELTO"
                     else "%s/%s" % (owner, kind))
    notes[0] = notes[0].replace(")", " bytes)", 1)
    regs = core.registers()
    fault_record = core.fault()
    words = core.fault_runs()[0]
    pc_word = words.index(regs["pc"]) if regs["pc"] in words else -1
    return "\n".join([
        "notes: " + ", ".join(notes),
        "pr_reg: ... sp=0x%08x lr=0x%08x pc=0x%08x xpsr=0x%08x" % (
            regs["sp"], regs["lr"], regs["pc"], regs["psr"]),
        "VELTO: EXC_RETURN=0x%x MSP=0x%x PSP=0x%x CONTROL=0x%x" % (
            fault_record["exc_return"], fault_record["msp"], fault_record["psp"],
            fault_record["control"]),
        "       exception=%d architecture=%d flags=0x%x CFSR=0x%x HFSR=0x%x" % (
            fault_record["exception"], fault_record["arch"], fault_record["flags"],
            fault_record["cfsr"], fault_record["hfsr"]),
        "       MMFAR=%s BFAR=%s AFSR=%s" % tuple(
            ("0x%x" % fault_record[k]) if fault_record[k] else "0"
            for k in ("mmfar", "bfar", "afsr")),
        "       frame address=0x%x frame words=%d (frame word %d = pc 0x%08x)" % (
            fault_record["frame_at"], fault_record["frame_words"], pc_word, regs["pc"]),
        ""])


def split_session(doc):
    """A gdb block as (its set-up lines, its session): the session starts
    at the first `(gdb) ` line; a command without output lines under it
    is marked as leaving its output out."""
    first = next((k for k, line in enumerate(doc) if line.startswith(PROMPT)), len(doc))
    body = []
    for k in range(first, len(doc)):
        body.append(doc[k])
        command = doc[k].startswith(PROMPT) or doc[k].strip() == "^C"
        following = doc[k + 1] if k + 1 < len(doc) else PROMPT
        if command and (following.startswith(PROMPT) or following.strip() == "^C"):
            body.append(UNSHOWN)
    return doc[:first], body


# -- one document ------------------------------------------------------------

class Checker:
    def __init__(self, args):
        self.args = args
        self.firmware = {}
        self.failures = 0
        self.marker_errors = 0

    def fw(self, name):
        if name not in self.firmware:
            self.firmware[name] = Firmware(self.args, name)
        return self.firmware[name]

    def example_output(self, m, doc):
        fw = self.fw(m.group("firmware"))
        session = m.group("session").strip()
        fault = m.group("fault")
        threads = (m.group("threads") or "").split(",") if m.group("threads") else []
        if session == "velto demo --port " + fw.port:
            return fw.demo(), mask_demo
        if session == "velto trace --stats of the schedule":
            return run_trace_schedule(fw), mask_trace
        if session == "velto top at 80x24":
            return fw.installed(run_top(fw)), mask_top
        if session.startswith("velto "):
            return fw.velto(session.split()[1:], fault), mask_common
        if session in ("gdb live", "gdb core"):
            if (session == "gdb core") != bool(fault):
                raise MarkerError("gdb core takes a fault, gdb live none")
            return run_gdb_session(fw, doc, fault, threads), gdb_mask(fw.facts())
        if session == "core summary" and fault:
            return core_summary(fw, fault), mask_common
        raise MarkerError("unknown session '%s'" % session)

    def check_file(self, path, phase):
        """Checks (or rewrites) the examples of one page in phase "examples",
        the facts in phase "facts", when the examples' runs are known (the
        facts reuse them); the values outside both in the last."""
        lines = open(path).read().split("\n")
        name = os.path.relpath(path, ROOT)
        changed, covered = False, set()
        index = 0
        while index < len(lines):
            line = lines[index].strip()
            where = "%s:%d" % (name, index + 1)
            try:
                m = EXAMPLE.match(line)
                if m and phase != "examples":
                    covered.update(range(index, block_after(lines, index)[1]))
                elif m:
                    first, end = block_after(lines, index)
                    doc = dedent(lines[first:end])
                    while doc and not doc[-1].strip():
                        doc.pop()
                        end -= 1
                    output, mask = self.example_output(m, doc)
                    head, body = split_session(doc) if m.group("session").startswith("gdb") \
                        else ([], doc)
                    differences, new_body = compare(body, output.rstrip("\n").split("\n"), mask)
                    new_doc = None if new_body is None else head + new_body
                    if self.report(where, differences, new_doc):
                        lines[first:end] = [("    " + l).rstrip() if l.strip() else ""
                                            for l in new_doc]
                        end, changed = first + len(new_doc), True
                    covered.update(range(index, end))
                    index = end
                    continue
                m = FACTS.match(line)
                if m:
                    first, end = paragraph_after(lines, index)
                    if phase == "facts":
                        changed |= self.check_facts(where, m, lines, first, end)
                    covered.update(range(index, end))
            except MarkerError as e:
                print("%s: %s" % (where, e))
                self.marker_errors += 1
                if self.args.update:
                    raise SystemExit(2)
            index += 1
        for number, line in enumerate(lines if phase == "facts" else []):
            if number not in covered and DEMO_VALUE.search(line):
                self.failures += 1
                print("%s:%d: a value of the demo firmware outside a marked example (mark it, or "
                      "quote no value): %s" % (name, number + 1, line.strip()))
        if changed:
            with open(path, "w") as f:
                f.write("\n".join(lines))
            print("%s: rewritten" % name)

    def report(self, where, differences, new_doc):
        """Says how the block differs, or (--update) whether to rewrite it."""
        if not differences:
            return False
        if self.args.update:
            if new_doc is None:
                raise MarkerError("the block no longer fits the output; rewrite it by hand:\n" +
                                  "\n".join("  doc:    %s\n  output: %s" % (
                                      doc, out or "(nothing like it)") for doc, out in differences))
            return True
        self.failures += 1
        print("%s: the example differs from its firmware's output:" % where)
        for doc_line, out_line in differences:
            print("  doc:    %s\n  output: %s" % (doc_line, out_line or "(nothing like it)"))
        return False

    def check_facts(self, where, m, lines, first, end):
        fw = self.fw(m.group("firmware"))
        templates = [re.sub(r"\\(.)", r"\1", t)
                     for t in re.findall(r'"((?:[^"\\]|\\.)*)"', m.group("templates"))]
        if not templates:
            raise MarkerError("facts without a template")
        fields = {field for t in templates for field in FIELD.findall(t)}
        keys = {key for _, key in fields}
        facts = {}
        for source, wanted in ((fw.fault_facts, {"line"}), (fw.thread_facts, {"thread"}),
                               (fw.trace_facts, {"events", "slots"}),
                               (fw.facts, {"id", "tid", "idl", "stack"})):
            if keys & wanted:
                for name, values in source().items():
                    facts.setdefault(name, {}).update(values)
        if keys & {"addr", "ADDR"}:
            facts.update(fw.symbol_facts({name for name, _ in fields}))
        problems, text = fill_facts("\n".join(lines[first:end]), templates, facts)
        if self.args.update and all(found is not None for found, _ in problems):
            lines[first:end] = text.split("\n")
            return bool(problems)
        for found, wanted in problems:
            self.failures += 1
            print("%s: the text says %s where the firmware gives %s" % (
                where, repr(found) if found else "nothing like it", repr(wanted)))
        return False


def fill_facts(text, templates, facts):
    """Each template filled from facts must appear in text (its spaces may
    be line breaks). Returns (problems, text with the stale values
    replaced): each problem a (text found in the template's place or None,
    the filled template) pair."""
    problems = []
    for template in templates:
        def fill(field):
            task, key = field.group(1), field.group(2)
            if task not in facts or key not in facts[task]:
                raise MarkerError("no fact %s.%s" % (task, key))
            return facts[task][key]
        wanted = FIELD.sub(fill, template)
        pattern = "".join(FACT_SHAPE[FIELD.fullmatch(p).group(2)] if FIELD.fullmatch(p)
                          else re.escape(p).replace(r"\ ", r"\s+")
                          for p in re.split(r"(\{[\w-]+\.\w+\})", template) if p)
        found = re.search(pattern, text)
        if found and collapse(found.group(0)) == collapse(wanted):
            continue
        problems.append((found.group(0) if found else None, wanted))
        if found:
            text = text[:found.start()] + wanted + text[found.end():]
    return problems, text


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--velto", required=True, help="the velto program of a build")
    ap.add_argument("--firmware-dir", required=True, help="the build's firmware folder")
    ap.add_argument("--cores", help="the capture cores' cores.json (default: under the firmware)")
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--qemu", default="qemu-system-arm")
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--update", action="store_true", help="rewrite the examples that differ")
    ap.add_argument("files", nargs="*", help="Markdown files (default: README.md, docs/*.md)")
    args = ap.parse_args()
    args.velto = os.path.abspath(args.velto)
    args.firmware_dir = os.path.abspath(args.firmware_dir)
    args.cores = args.cores or os.path.join(args.firmware_dir, "cores", "cores.json")
    files = args.files or [os.path.join(ROOT, "README.md"), os.path.join(
        ROOT, "firmware", "README.md")] + sorted(glob.glob(os.path.join(ROOT, "docs", "*.md")))
    checker = Checker(args)
    for phase in ("examples", "facts"):
        for path in files:
            checker.check_file(path, phase)
    if checker.marker_errors:
        return 2
    if checker.failures:
        print("%d example(s) differ; `scripts/doc_examples.py --update ...` rewrites them from "
              "the firmware" % checker.failures)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
