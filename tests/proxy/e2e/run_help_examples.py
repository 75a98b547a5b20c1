# SPDX-License-Identifier: Apache-2.0
"""Runs every example of `velto --help` and `velto COMMAND --help` (the man
page is made from them) as a user would paste it, each in bounded time:
fw.elf, ram.bin, target.core, cpu.txt and the crash and triage inputs stand
for real files (the shipped sample for a dump, the Cortex-M4F demo firmware
for a live target), and the
ports are free ones. A command that ends in & runs in the background until
the end; a GDB server in the foreground must start listening, and ends on
SIGTERM with status 0; velto top must still watch after a few seconds, and
ends on SIGINT with status 130 (Ctrl-C's, for every command); every other
command must end with status 0."""
import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

LIVE = ("--gdb ", "--upstream ", "-gdb tcp:", "target remote :")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def examples(velto, command):
    """The example commands of one help page, continuation lines joined."""
    help_text = subprocess.run([velto] + command + ["--help"], capture_output=True, text=True,
                               check=True).stdout
    block = help_text.split("\nExamples:\n", 1)[1].split("\nExit status:", 1)[0]
    out, pending = [], ""
    for line in block.splitlines():
        line = line.strip()
        if pending:
            line, pending = pending + " " + line, ""
        if line.endswith("\\"):
            pending = line[:-1].rstrip()
            continue
        if line.split(" ", 1)[0] in ("velto", "qemu-system-arm", "gdb-multiarch"):
            out.append(line)
    return out


def write_core(path, ram, address):
    """An ELF32 core with one PT_LOAD: the RAM image at its address."""
    ehsize, phsize = 52, 32
    header = struct.pack("<4sBBBB8xHHIIIIIHHHHHH", b"\x7fELF", 1, 1, 1, 0, 4, 40, 1, 0,
                         ehsize, 0, 0, ehsize, phsize, 1, 0, 0, 0)
    segment = struct.pack("<IIIIIIII", 1, ehsize + phsize, address, address, len(ram), len(ram),
                          6, 4)
    with open(path, "wb") as f:
        f.write(header + segment + ram)


def write_chunks(core_path, paths, payload=200):
    """The core as the capture's stream writer sends it
    (firmware/capture/velto_capture_stream.h): every chunk into the first
    file but chunk 1, which goes into the second alone (sent again)."""
    import zlib
    data = open(core_path, "rb").read()
    count = (len(data) + payload - 1) // payload
    outs = [open(p, "wb") for p in paths]
    for index in range(count):
        body = data[index * payload:(index + 1) * payload]
        head = struct.pack("<IBBHIIII", 0x4B484356, 1, 28, len(body), 0x1234ABCD, index, count,
                           len(data))
        crc = zlib.crc32(body, zlib.crc32(head))
        outs[1 if index == 1 else 0].write(head + struct.pack("<I", crc) + body)
    for f in outs:
        f.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velto", required=True)
    ap.add_argument("--firmware-dir", required=True)
    ap.add_argument("--samples", required=True)
    ap.add_argument("--cores", required=True, help="the crash capture's cores.json")
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--qemu", default="qemu-system-arm")
    args = ap.parse_args()
    for name in ("velto", "firmware_dir", "samples", "cores"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    work = tempfile.mkdtemp(prefix="velto-help-examples-")
    sample = os.path.join(args.samples, "velto-sample.elf")
    ram = os.path.join(args.samples, "velto-sample-ram.bin")
    core = os.path.join(work, "target.core")
    with open(ram, "rb") as f:
        write_core(core, f.read(), 0x20000000)
    cpu = os.path.join(work, "cpu.txt")
    with open(cpu, "w") as f:
        f.write("".join("r%d 0x0\n" % i for i in range(13)))
        f.write("sp 0x200000b8\nlr 0xffffffff\npc 0x00000100\nxpsr 0x01000000\n")
    # A crash report's and triage's inputs: the sample's core stands for a
    # crash (a dump without a fault is a report too), zeros for the fault
    # status registers, one folder of programs, one of dumps, and the lines
    # of one triage run without grouping.
    scb = os.path.join(work, "scb.bin")
    with open(scb, "wb") as f:
        f.write(bytes(0x40))
    builds = os.path.join(work, "builds") + "/"
    dumps = os.path.join(work, "dumps") + "/"
    os.makedirs(builds)
    os.makedirs(dumps)
    shutil.copy(sample, builds)
    shutil.copy(core, os.path.join(dumps, "crash.core"))
    # Triage needs a dump that names its build: a capture core, its
    # program among the builds.
    listing = json.load(open(args.cores))
    captured = next(c for c in listing["cores"] if c.get("core") and c.get("build_id") == "gnu")
    captured_core = os.path.join(os.path.dirname(args.cores), captured["core"])
    captured_elf = os.path.normpath(os.path.join(os.path.dirname(args.cores), captured["elf"]))
    shutil.copy(captured_elf, builds)
    shutil.copy(captured_core, os.path.join(dumps, "captured.core"))
    lines = os.path.join(work, "lines.jsonl")
    with open(lines, "w") as f:
        subprocess.run([args.velto, "triage", "--no-group", "--elf", sample, core], stdout=f,
                       stderr=subprocess.DEVNULL, check=True, timeout=60)
    # velto core assemble's inputs: the sample's core as streamed chunks,
    # one of them sent again in a file of its own.
    uart0, resent = os.path.join(work, "uart0.bin"), os.path.join(work, "resent.bin")
    write_chunks(core, [uart0, resent])
    files = {"ram.bin": ram, "target.core": core, "cpu.txt": cpu, "crash.core": core,
             "scb.bin": scb, "builds/": builds, "dumps/": dumps, "lines.jsonl": lines,
             "more-lines.jsonl": lines, "uart0.bin": uart0, "resent.bin": resent,
             "a.core": captured_core, "b.core": captured_core}
    ports = {p: str(free_port()) for p in ("1234", "3333", "3334")}

    def concrete(line):
        live = any(word in line for word in LIVE)
        fw = os.path.join(args.firmware_dir, "cm4f-v42200.elf") if live else sample
        if " triage " in line:
            fw = captured_elf
        for name, path in dict(files, **{"fw.elf": fw}).items():
            line = re.sub(r"(?<![\w./-])%s(?![\w.])" % re.escape(name), shlex.quote(path), line)
        for port, free in ports.items():
            line = re.sub(r"(?<=[: ])%s\b" % port, free, line)
        line = re.sub(r"(^|\| )velto ", r"\g<1>%s " % shlex.quote(args.velto), line)
        line = re.sub(r"^qemu-system-arm ", shlex.quote(args.qemu) + " ", line)
        return re.sub(r"^gdb-multiarch ", shlex.quote(args.gdb) + " ", line)

    def listening(proc, seconds=15):
        deadline = time.monotonic() + seconds
        seen = b""
        os.set_blocking(proc.stderr.fileno(), False)
        while time.monotonic() < deadline and proc.poll() is None:
            seen += proc.stderr.read() or b""
            if b"listening on" in seen:
                return True, seen.decode(errors="replace")
            time.sleep(0.1)
        return False, seen.decode(errors="replace")

    def port_open(port, seconds=15):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", int(port)), timeout=1).close()
                return True
            except OSError:
                time.sleep(0.1)
        return False

    failed, background = [], []
    # The gdbserver page first: its QEMU and server stay up as the target
    # of the other pages' --gdb examples.
    listed = subprocess.run([args.velto, "--help"], capture_output=True, text=True).stdout
    listed = listed.split("\nSubcommands:\n", 1)[1].split("\n\n", 1)[0]
    commands = re.findall(r"^  ([a-z]+) ", listed, re.M)
    pages = [["gdbserver"], []] + [[c] for c in commands if c != "gdbserver"]
    try:
        for page in pages:
            for example in examples(args.velto, page):
                line = concrete(example)
                label = "velto %s: %s" % (" ".join(page) or "--help", example)
                server = " gdbserver " in line and "--stdio" not in line
                # In an interactive shell a QEMU in the background that
                # owns the terminal (-nographic alone) stops at its first
                # output, which a run without a terminal does not show.
                if (line.endswith("&") and "-nographic" in line
                        and not ("-monitor none" in line and "-serial none" in line)):
                    print("%s: FAILED: a QEMU in the background on the terminal" % label)
                    failed.append(label)
                    continue
                if line.endswith("&"):
                    proc = subprocess.Popen(["bash", "-c", "exec " + line[:-1]],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, cwd=work,
                                            start_new_session=True)
                    background.append(proc)
                    ok = listening(proc)[0] if server else port_open(ports["1234"])
                    print("%s: %s" % (label, "started" if ok else "did not start"))
                    if not ok:
                        print(line)
                        failed.append(label)
                    continue
                # A watcher runs until it is told to stop (q on a terminal,
                # Ctrl-C elsewhere): it must still run after a while.
                watcher = " top " in line and "--count" not in line and "--replay" not in line
                if watcher:
                    proc = subprocess.Popen(["bash", "-c", "exec " + line],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.STDOUT, cwd=work)
                    time.sleep(3)
                    ok = proc.poll() is None
                    proc.send_signal(signal.SIGINT)
                    try:
                        output = proc.communicate(timeout=10)[0].decode(errors="replace")
                        ok = ok and proc.returncode == 130
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        output, ok = "(did not end on SIGINT)", False
                elif server:
                    proc = subprocess.Popen(["bash", "-c", "exec " + line],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE, cwd=work)
                    ok, seen = listening(proc)
                    proc.send_signal(signal.SIGTERM)
                    try:
                        ok = proc.wait(timeout=10) == 0 and ok
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        ok = False
                    output = seen
                else:
                    try:
                        run = subprocess.run(["bash", "-c", line], stdin=subprocess.DEVNULL,
                                             capture_output=True, text=True, timeout=60, cwd=work)
                        output = run.stdout + run.stderr
                        ok = run.returncode == 0 and "Connection refused" not in output
                    except subprocess.TimeoutExpired:
                        output, ok = "(did not end within 60 s)", False
                print("%s: %s" % (label, "ok" if ok else "FAILED"))
                if not ok:
                    print(line + "\n" + output)
                    failed.append(label)
    finally:
        for proc in reversed(background):
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=10)
            except (ProcessLookupError, subprocess.TimeoutExpired):
                proc.kill()
    if failed:
        print("FAIL: %d examples" % len(failed))
        return 1
    print("all help examples ran")
    return 0


if __name__ == "__main__":
    sys.exit(main())
