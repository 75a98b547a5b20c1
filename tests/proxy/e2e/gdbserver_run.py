# SPDX-License-Identifier: Apache-2.0
"""velto gdbserver and gdb-multiarch for the end-to-end runners: the server
started with its log collected and its port read from the start-up line,
and gdb in batch mode with a bounded run."""
import argparse
import queue
import subprocess
import threading
import time

from qemu_run import boot_qemu


def runner_args(extend=None):
    """The options every end-to-end runner takes; extend(parser) adds a
    runner's own."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--velto", required=True)
    ap.add_argument("--firmware-dir", required=True)
    ap.add_argument("--variant", required=True)
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--qemu", default="qemu-system-arm")
    if extend is not None:
        extend(ap)
    return ap.parse_args()


def boot(args, truth, elf, env):
    """The variant's firmware under QEMU, halted, as (proc, port); None
    (having said so) when QEMU did not start."""
    started = boot_qemu(args.qemu, truth["qemu_args"], elf, env, stdout=subprocess.DEVNULL,
                        stderr=subprocess.PIPE, name="qemu")
    if started is None:
        print("FAIL: QEMU did not start")
    return started


def lines_of(stream, sink):
    for line in iter(stream.readline, ""):
        sink.put(line)
    stream.close()


def start_gdbserver(velto, args, log, seconds=15):
    """Starts `velto gdbserver ARGS --listen 127.0.0.1:0`; its output lines
    go to the queue log. Returns (proc, port), or (proc, None) with the
    lines seen when it did not start listening within seconds."""
    proc = subprocess.Popen([velto, "gdbserver"] + args + ["--listen", "127.0.0.1:0"],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    threading.Thread(target=lines_of, args=(proc.stdout, log), daemon=True).start()
    deadline = time.monotonic() + seconds
    seen = []
    while time.monotonic() < deadline:
        try:
            line = log.get(timeout=0.2)
        except queue.Empty:
            if proc.poll() is not None:
                break
            continue
        seen.append(line)
        if "listening on 127.0.0.1:" in line:
            for kept in seen:  # the caller may want the start-up lines too
                log.put(kept)
            return proc, int(line.split("listening on 127.0.0.1:")[1].split(",")[0])
    for kept in seen:
        log.put(kept)
    return proc, None


def drain(log):
    lines = []
    while not log.empty():
        lines.append(log.get())
    return "".join(lines)


def run_gdb(gdb, elf, target, script, env, timeout=90, extra=()):
    """gdb-multiarch in batch mode: the program, `target remote TARGET`, the
    Python script, then disconnect. Returns its output (stdout and stderr);
    a run that takes longer than timeout ends with "(gdb timed out)"."""
    cmd = [gdb, "-nx", "-batch", "-ex", "set pagination off", "-ex", "set confirm off",
           "-ex", "file " + elf, "-ex", "target remote " + target]
    for command in extra:
        cmd += ["-ex", command]
    cmd += ["-x", script, "-ex", "disconnect"]
    try:
        result = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=timeout, env=env)
        return result.stdout + result.stderr
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        return out + "\n(gdb timed out)"
