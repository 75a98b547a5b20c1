#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end test of velto gdbserver on crash dumps, as it is used: QEMU
runs a test-kernel variant, gdb-multiarch stops it through the proxy, records
what it shows of every thread and takes a dump (RAM with `dump binary
memory`, the CPU's registers as `info registers` prints them, a core file
with `gcore`); then QEMU is stopped and the dump is served, on a port and
through --stdio, and gdb must show the same threads, registers, backtraces
and task window (dump_checks.py). A dump at the wrong address, a dump of
another build and a core file without register notes must give sane output
and leave the server running. Every process is stopped, also on failure;
every wait is bounded."""
import json
import os
import queue
import shlex
import struct
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "firmware", "tools"))
from qemu_run import stop  # noqa: E402
sys.path.insert(0, HERE)
from gdbserver_run import boot, drain, run_gdb, runner_args, start_gdbserver  # noqa: E402

SCRIPT = os.path.join(HERE, "dump_checks.py")


def core_without_notes(ram, address, path):
    """An ELF32 core file of the RAM image alone: one PT_LOAD, no notes."""
    data = open(ram, "rb").read()
    header = struct.pack("<16sHHIIIIIHHHHHH", b"\x7fELF\x01\x01\x01" + b"\0" * 9, 4, 40, 1, 0,
                         52, 0, 0, 52, 32, 1, 0, 0, 0)
    phdr = struct.pack("<IIIIIIII", 1, 84, address, 0, len(data), len(data), 6, 1)
    with open(path, "wb") as f:
        f.write(header + phdr + data)


def main():
    args = runner_args()

    truth = json.load(open(os.path.join(args.firmware_dir, args.variant + ".json")))
    elf = os.path.join(args.firmware_dir, truth["elf"])
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    work = tempfile.mkdtemp(prefix="velto-dump-e2e-")
    record = os.path.join(work, "live.json")
    failed = []
    processes = []
    log = queue.Queue()

    def gdb_run(label, target, mode, server=None, **extra_env):
        out = run_gdb(args.gdb, elf, target, SCRIPT,
                      dict(env, VELTO_DUMP_MODE=mode, VELTO_DUMP_RECORD=record,
                           VELTO_DUMP_DIR=work, VELTO_DUMP_FPU="1" if truth.get("fpu") else "",
                           VELTO_DUMP_PORT=truth["port"], **extra_env))
        ok = "E2E-DONE 0 failures" in out
        if "VELTO_DUMP_REFUSALS" in extra_env and "see 'monitor velto help'" not in out:
            print("%s: 'monitor reset' did not point to 'monitor velto help'" % label)
            ok = False
        print("%s: %s" % (label, "ok" if ok else "FAILED"))
        print(out if not ok else "\n".join(l for l in out.splitlines() if l.startswith("E2E-")))
        if server is not None:
            # The server must still be serving, and stop cleanly when told to.
            status = stop(server, "velto gdbserver")
            if status != 0:
                print("%s: velto gdbserver ended with status %s" % (label, status))
                ok = False
        if not ok:
            failed.append(label)
            text = drain(log)
            if text:
                print("--- velto gdbserver log ---\n" + text)
        drain(log)
        return out

    def serve(label, dump_args, mode, **extra_env):
        server, port = start_gdbserver(args.velto, ["--elf", elf] + dump_args, log)
        processes.append(server)
        if port is None:
            print("%s: velto gdbserver did not start:\n%s" % (label, drain(log)))
            failed.append(label)
            return
        gdb_run(label, "127.0.0.1:%d" % port, mode, server, **extra_env)

    try:
        started = boot(args, truth, elf, env)
        if started is None:
            return 1
        qemu, qport = started
        processes.append(qemu)
        proxy, pport = start_gdbserver(args.velto,
                                       ["--elf", elf, "--upstream", "127.0.0.1:%d" % qport], log)
        processes.append(proxy)
        if pport is None:
            print("FAIL: velto gdbserver did not start:\n" + drain(log))
            return 1
        gdb_run("live", "127.0.0.1:%d" % pport, "live", proxy)
        stop(qemu, "qemu")
        if failed:
            return 1
        recorded = json.load(open(record))
        ram = recorded["ram"]
        mem = "0x%x=%s" % (ram, os.path.join(work, "ram.bin"))
        regs = os.path.join(work, "regs.txt")
        # Memory outside the program that gdb reads to unwind, one image each.
        extra = []
        for address, path in recorded["images"]:
            extra += ["--mem", "0x%x=%s" % (address, path)]

        serve("dump", ["--mem", mem, "--regs", regs] + extra, "compare", VELTO_DUMP_REFUSALS="1")
        stdio = "| %s gdbserver --stdio --elf %s --mem %s --regs %s %s" % (
            shlex.quote(args.velto), shlex.quote(elf), shlex.quote(mem), shlex.quote(regs),
            " ".join(shlex.quote(a) for a in extra))
        gdb_run("dump --stdio", stdio, "compare")
        serve("gcore", ["--core", os.path.join(work, "target.core")] + extra, "compare")

        bare = os.path.join(work, "bare.core")
        core_without_notes(os.path.join(work, "ram.bin"), ram, bare)
        serve("core without register notes", ["--core", bare], "sane",
              VELTO_DUMP_EXPECT="no-cpu-registers")
        serve("dump at the wrong address",
              ["--mem", "0x%x=%s" % (ram + 0x100, os.path.join(work, "ram.bin")), "--regs", regs],
              "sane")
        # Another build of the same port: the first other variant of the port.
        for name in sorted(os.listdir(args.firmware_dir)):
            if not name.endswith(".json") or name == args.variant + ".json":
                continue
            other = json.load(open(os.path.join(args.firmware_dir, name)))
            if other.get("port") == truth["port"]:
                other_elf = os.path.join(args.firmware_dir, other["elf"])
                server, port = start_gdbserver(
                    args.velto, ["--elf", other_elf, "--mem", mem, "--regs", regs], log)
                processes.append(server)
                if port is None:
                    print("another build: velto gdbserver did not start:\n" + drain(log))
                    failed.append("another build")
                else:
                    gdb_run("dump of another build (%s)" % other["variant"],
                            "127.0.0.1:%d" % port, "sane", server)
                break
        if failed:
            print("FAIL: " + ", ".join(failed))
        return 1 if failed else 0
    finally:
        for proc in processes:
            stop(proc, "a process of the test")


if __name__ == "__main__":
    sys.exit(main())
