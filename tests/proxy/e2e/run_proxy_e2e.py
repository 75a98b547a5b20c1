#!/usr/bin/env python3
"""End-to-end test of velto gdbserver: QEMU runs a test-kernel variant on a
free loopback port, velto gdbserver stands in front of it, and gdb-multiarch
in batch mode checks the threads (gdb_checks.py). QEMU and the proxy are
always stopped, also when the test fails; every wait is bounded."""
import json
import os
import queue
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "firmware", "tools"))
from qemu_run import stop  # noqa: E402
sys.path.insert(0, HERE)
from gdbserver_run import boot, drain, run_gdb, runner_args, start_gdbserver  # noqa: E402


def main():
    args = runner_args()

    truth_path = os.path.join(args.firmware_dir, args.variant + ".json")
    truth = json.load(open(truth_path))
    elf = os.path.join(args.firmware_dir, truth["elf"])
    env = dict(os.environ, QEMU_AUDIO_DRV="none")

    qemu = proxy = None
    proxy_log = queue.Queue()
    ok = False
    try:
        started = boot(args, truth, elf, env)
        if started is None:
            return 1
        qemu, qport = started

        proxy, pport = start_gdbserver(
            args.velto, ["--elf", elf, "--upstream", "127.0.0.1:%d" % qport, "--trace"], proxy_log)
        if pport is None:
            print("FAIL: velto gdbserver did not start:\n" + drain(proxy_log))
            return 1

        out = run_gdb(args.gdb, elf, "127.0.0.1:%d" % pport, os.path.join(HERE, "gdb_checks.py"),
                      dict(env, VELTO_TRUTH=truth_path))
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
            lines = drain(proxy_log)
            if lines:
                print("--- velto gdbserver log ---\n" + lines)


if __name__ == "__main__":
    sys.exit(main())
