# SPDX-License-Identifier: Apache-2.0
"""gdb-multiarch driven over MI, as an IDE drives it, for the benchmarks and
the end-to-end tests."""
import queue
import re
import subprocess
import threading
import time

from qemu_run import stop


class MiGdb:
    """gdb-multiarch over MI: commands on its standard input, its output
    read line by line by a thread, every wait for a line bounded."""

    def __init__(self, gdb, elf, timeout):
        self.timeout = timeout
        self.proc = subprocess.Popen(
            [gdb, "--interpreter=mi2", "-nx", "-q", elf], stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
        self.queue = queue.Queue()
        self.lines = []
        self.cursor = 0
        self.token = 100
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in iter(self.proc.stdout.readline, ""):
            self.queue.put(line.rstrip("\n"))
        self.queue.put(None)

    def send(self, command):
        self.token += 1
        self.proc.stdin.write("%d%s\n" % (self.token, command))
        self.proc.stdin.flush()
        return self.token

    def expect(self, pattern, what):
        """The first line from the cursor on that matches pattern, and the
        lines up to it; the cursor moves past it."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + self.timeout
        scanned = self.cursor
        while True:
            for i in range(scanned, len(self.lines)):
                m = rx.match(self.lines[i])
                if m:
                    seen = self.lines[self.cursor:i + 1]
                    self.cursor = i + 1
                    return m, seen
            scanned = len(self.lines)
            left = deadline - time.monotonic()
            if left <= 0:
                raise RuntimeError("gdb: no %s within %g s; last output: %s" %
                                   (what, self.timeout, " | ".join(self.lines[-4:])[-400:]))
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError("gdb ended while waiting for %s: %s" %
                                   (what, " | ".join(self.lines[-4:])[-400:]))
            self.lines.append(line)

    def command(self, command, expected="done"):
        """Runs one MI command; returns its result record and the output up
        to it. An error record, or a record other than expected, fails."""
        token = self.send(command)
        m, seen = self.expect(r"^%d\^(\w+)(,.*)?$" % token, "answer to " + command)
        if m.group(1) != expected:
            raise RuntimeError("gdb: %s answered %s" % (command, seen[-1][:400]))
        return seen[-1], seen

    def stopped(self):
        self.expect(r"^\d*\*stopped", "stop")

    def sync(self):
        """Returns once gdb has handled everything before (also what it does
        after a stop): a command that does not touch the target."""
        self.command("-gdb-show confirm")

    def close(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("-gdb-exit\n")
                self.proc.stdin.flush()
                self.proc.wait(timeout=5)
            except (OSError, subprocess.TimeoutExpired):
                pass
        stop(self.proc)
