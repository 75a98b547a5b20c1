#!/usr/bin/env python3
"""End-to-end test of velto gdbserver: QEMU runs a test-kernel variant on a
free loopback port, velto gdbserver stands in front of it, and gdb-multiarch
in batch mode checks the threads (gdb_checks.py). QEMU and the proxy are
always stopped, also when the test fails; every wait is bounded."""
import argparse
import json
import os
import queue
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "firmware", "tools"))
from qemu_run import boot_qemu, stop  # noqa: E402


def lines_of(stream, sink):
    for line in iter(stream.readline, ""):
        sink.put(line)
    stream.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velto", required=True)
    ap.add_argument("--firmware-dir", required=True)
    ap.add_argument("--variant", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--qemu", default="qemu-system-arm")
    args = ap.parse_args()

    truth_path = os.path.join(args.firmware_dir, args.variant + ".json")
    truth = json.load(open(truth_path))
    elf = os.path.join(args.firmware_dir, truth["elf"])
    env = dict(os.environ, QEMU_AUDIO_DRV="none")

    qemu = proxy = None
    proxy_log = queue.Queue()
    ok = False
    try:
        started = boot_qemu(args.qemu, truth["qemu_args"], elf, env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, name="qemu")
        if started is None:
            print("FAIL: QEMU did not start")
            return 1
        qemu, qport = started

        proxy = subprocess.Popen(
            [args.velto, "gdbserver", "--elf", elf, "--upstream", "127.0.0.1:%d" % qport,
             "--listen", "127.0.0.1:0", "--trace"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        threading.Thread(target=lines_of, args=(proxy.stdout, proxy_log), daemon=True).start()
        pport = None
        deadline = time.monotonic() + 15
        seen = []
        while pport is None and time.monotonic() < deadline:
            try:
                line = proxy_log.get(timeout=0.2)
            except queue.Empty:
                if proxy.poll() is not None:
                    break
                continue
            seen.append(line)
            if "listening on 127.0.0.1:" in line:
                pport = int(line.split("listening on 127.0.0.1:")[1].split(",")[0])
        if pport is None:
            print("FAIL: velto gdbserver did not start:\n" + "".join(seen))
            return 1

        gdb_cmd = [args.gdb, "-nx", "-batch",
                   "-ex", "set pagination off", "-ex", "set confirm off",
                   "-ex", "file " + elf,
                   "-ex", "target remote 127.0.0.1:%d" % pport,
                   "-x", os.path.join(HERE, "gdb_checks.py"),
                   "-ex", "disconnect"]
        try:
            result = subprocess.run(gdb_cmd, stdin=subprocess.DEVNULL, capture_output=True,
                                    text=True, timeout=90, env=dict(env, VELTO_TRUTH=truth_path))
            out = result.stdout + result.stderr
        except subprocess.TimeoutExpired as e:
            out = (e.stdout or b"").decode(errors="replace") if isinstance(e.stdout, bytes) \
                else (e.stdout or "")
            out += "\n(gdb timed out)"
        ok = "E2E-DONE 0 failures" in out
        print(out if not ok else "\n".join(l for l in out.splitlines() if l.startswith("E2E-")))
        # The proxy must still be serving, and stop cleanly when told to.
        status = stop(proxy, "velto gdbserver")
        if status != 0:
            print("FAIL: velto gdbserver ended with status %s" % status)
            ok = False
        return 0 if ok else 1
    finally:
        stop(proxy, "velto gdbserver")
        stop(qemu, "qemu")
        if not ok:
            lines = []
            while not proxy_log.empty():
                lines.append(proxy_log.get())
            if lines:
                print("--- velto gdbserver log ---\n" + "".join(lines))


if __name__ == "__main__":
    sys.exit(main())
