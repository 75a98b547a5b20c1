# SPDX-License-Identifier: Apache-2.0
"""QEMU for the test runners (smoke.py, the proxy's end-to-end test): a
firmware image halted at reset with its gdb stub on a free loopback port,
and processes stopped within bounds."""
import signal
import socket
import subprocess
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, proc, seconds):
    """True once 127.0.0.1:port accepts a connection; False when proc ended
    or seconds passed first."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def stop(proc, name=None, seconds=5):
    """Stops proc (SIGTERM, then SIGKILL), waiting at most seconds for each;
    returns its exit status, None without a process. With a name, says so
    when SIGTERM was not enough."""
    if proc is None:
        return None
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            if name is not None:
                print("%s did not stop on SIGTERM; killing it" % name)
            proc.kill()
            proc.wait(timeout=seconds)
    return proc.returncode


def boot_qemu(qemu, qemu_args, elf, env, stdout, stderr, failed=None, name=None,
              stop_seconds=5, attempts=3):
    """Starts QEMU with elf halted at reset (-S), its gdb stub on a free
    loopback port, and waits up to 10 s for the stub to listen. The free port
    may be taken in between, so up to attempts starts: a start whose stub
    does not listen is handed to failed(proc, port) when given, then stopped
    as stop(proc, name, stop_seconds). Returns (proc, port), or None when no
    start listened."""
    for _ in range(attempts):
        port = free_port()
        proc = subprocess.Popen(
            [qemu] + qemu_args + ["-kernel", elf, "-S", "-gdb", "tcp:127.0.0.1:%d" % port],
            stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr, env=env)
        if wait_for_port(port, proc, 10):
            return proc, port
        try:
            if failed is not None:
                failed(proc, port)
        finally:
            stop(proc, name, stop_seconds)
    return None
