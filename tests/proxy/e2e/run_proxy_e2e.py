#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""End-to-end test of velto gdbserver: QEMU runs a test-kernel variant on a
free loopback port, velto gdbserver stands in front of it, and gdb-multiarch
in batch mode checks the threads (gdb_checks.py). Then the sessions a user
meets: a detach after a direct gdb session to QEMU, a second gdb while one
is attached, lldb as a client (skipped when it is not installed), a program
without the kernel, and an upstream that is not there. QEMU and the proxies
are always stopped, also when the test fails; every wait is bounded."""
import json
import os
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "firmware", "tools"))
from qemu_run import free_port, stop  # noqa: E402
sys.path.insert(0, HERE)
from gdbserver_run import boot, runner_args  # noqa: E402

failures = []


def fail(message):
    failures.append(message)
    print("FAIL: " + message)


class Proxy:
    """velto gdbserver with its log read on a thread of its own."""

    def __init__(self, velto, elf, upstream, extra=()):
        self.lines = []
        self._queue = queue.Queue()
        self.proc = subprocess.Popen(
            [velto, "gdbserver", "--elf", elf, "--upstream", upstream,
             "--listen", "127.0.0.1:0"] + list(extra),
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
            text=True)
        threading.Thread(target=self._read, daemon=True).start()
        self.port = None
        line = self.wait_for("listening on 127.0.0.1:", 15)
        if line:
            self.port = int(line.split("listening on 127.0.0.1:")[1].split(",")[0])

    def _read(self):
        for line in iter(self.proc.stdout.readline, ""):
            self._queue.put(line)
        self.proc.stdout.close()

    def wait_for(self, text, seconds, start=0):
        """The first log line from index start on that holds text, within seconds."""
        deadline = time.monotonic() + seconds
        while True:
            for line in self.lines[start:]:
                if text in line:
                    return line
            start = len(self.lines)
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            try:
                self.lines.append(self._queue.get(timeout=min(left, 0.2)))
            except queue.Empty:
                if self.proc.poll() is not None and self._queue.empty():
                    return None

    def mark(self):
        """Where the lines that come from now on start."""
        while True:
            try:
                self.lines.append(self._queue.get_nowait())
            except queue.Empty:
                return len(self.lines)

    def log(self):
        self.mark()
        return "".join(self.lines)

    def stop(self):
        return stop(self.proc, "velto gdbserver")


def run(cmd, seconds, env=None):
    """Output (stdout and stderr) of cmd, which must end within seconds."""
    try:
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=seconds, env=env)
        return r.stdout + r.stderr
    except subprocess.TimeoutExpired as e:
        out = e.stdout or ""
        out = out.decode(errors="replace") if isinstance(out, bytes) else out
        return out + "\n(timed out after %d s)" % seconds


def gdb_batch(gdb, elf, port, commands):
    cmd = [gdb, "-nx", "-batch", "-ex", "set pagination off", "-ex", "set confirm off",
           "-ex", "file " + elf, "-ex", "target remote 127.0.0.1:%d" % port]
    for c in commands:
        cmd += ["-ex", c]
    return cmd


def check_detach_and_second_gdb(args, elf, qport, proxy, truth):
    # A direct gdb session leaves QEMU in multiprocess mode; a detach
    # through the proxy must still work.
    direct = run(gdb_batch(args.gdb, elf, qport, ["detach"]), 30)
    if "detached" not in direct:
        fail("the direct gdb session did not detach:\n" + direct)
    # One gdb is attached (it waits 3 s); a second one is refused at once.
    mark = proxy.mark()
    first = subprocess.Popen(
        gdb_batch(args.gdb, elf, proxy.port, ["shell sleep 3", "info threads", "detach"]),
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        if proxy.wait_for("gdb connected", 15, mark) is None:
            fail("the first gdb did not connect:\n" + proxy.log())
        second = run(gdb_batch(args.gdb, elf, proxy.port, ["info threads"]), 20)
        if "serves one gdb at a time" not in second:
            fail("the second gdb was not told it is refused:\n" + second)
        if proxy.wait_for("refused a second gdb", 5, mark) is None:
            fail("the proxy did not log the refusal")
        out, _ = first.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        first.kill()
        out, _ = first.communicate()
        out += "\n(timed out)"
    name = truth["tasks"][0]["name"]
    if '"%s"' % name not in out:
        fail("the first gdb did not see task %s after the refusal:\n%s" % (name, out))
    if "Can't detach" in out or "detached" not in out:
        fail("the detach through the proxy after a direct session failed:\n" + out)


def check_lldb(args, elf, proxy, qemu, truth):
    lldb = shutil.which("lldb-15") or shutil.which("lldb")
    if lldb is None:
        print("E2E-SKIP lldb: not installed (apt-get install lldb-15)")
        return
    mark = proxy.mark()
    out = run([lldb, "-b", "-o", "target create " + elf,
               "-o", "gdb-remote 127.0.0.1:%d" % proxy.port, "-o", "thread list"], 60)
    for task in truth["tasks"]:
        if "name = '%s'" % task["name"] not in out:
            fail("lldb does not name task %s:\n%s" % (task["name"], out))
        # Its state and priority beside the name (the state is the one of
        # the moment, the priority the program's).
        shown = re.search(r"name = '%s', queue = '[^']*, priority (\d+)'" % re.escape(task["name"]),
                          out)
        if shown is None or int(shown.group(1)) != task["priority"]:
            fail("lldb does not show task %s with priority %d:\n%s"
                 % (task["name"], task["priority"], out))
    # The target is one process, not the running task.
    if "Process 1 stopped" not in out:
        fail("lldb does not show the target as process 1:\n" + out)
    # lldb kills the process when its batch ends: through the proxy that is
    # a detach, and QEMU lives on.
    if proxy.wait_for("detached from it instead", 10, mark) is None:
        fail("lldb's kill was not turned into a detach:\n" + proxy.log())
    time.sleep(0.2)
    if qemu.poll() is not None:
        fail("QEMU ended after lldb's session")
    singles = check_lldb_singles(lldb, elf, proxy, truth)
    print("E2E-LLDB %d tasks named, %d tasks' single registers" % (len(truth["tasks"]), singles))


def check_lldb_singles(lldb, elf, proxy, truth):
    """lldb's `register read s0`: of the running task the halves of the CPU's
    d0, of a suspended task those of its saved frame. lldb-15 selects a
    thread only by its index, and the order of its indexes is not the same
    from one session to the next (the workers swap as they run), so every
    index is selected in one session and the thread is told by the name
    lldb shows for that index in that session (an index past the last is
    an error the batch goes past). lldb prints the stop's thread list when
    its event comes, which may be among the commands' output: a name is
    only ever taken from a "thread #N" line of the index selected. Returns
    how many tasks' values were checked."""
    fpu = {t["name"]: t["fpu"] for t in truth["tasks"] if "s0" in (t.get("fpu") or {})}
    if not fpu:
        return 0
    last = 2 * len(truth["tasks"]) + 3
    commands = ["register read -f x s0 s1 d0"]
    for index in range(1, last + 1):
        commands += ["thread select %d" % index, "register read -f x s0 s31"]
    cmd = [lldb, "-b", "-O", "settings set interpreter.stop-command-source-on-error false",
           "-o", "target create " + elf, "-o", "gdb-remote 127.0.0.1:%d" % proxy.port]
    for c in commands:
        cmd += ["-o", c]
    out = run(cmd, 90)

    def value(text, name):
        m = re.search(r"^\s*%s = (0x[0-9a-f]+)" % name, text, re.M)
        return int(m.group(1), 16) if m else None

    # Every thread lldb showed, by its index in this session: its name, and
    # whether it is the one the stop names (the running task).
    shown = {}
    for m in re.finditer(r"^\*?\s*thread #(\d+), name = '([^']*)'(.*)$", out, re.M):
        index, name, rest = int(m.group(1)), m.group(2), m.group(3)
        if shown.setdefault(index, (name, False))[0] != name:
            fail("lldb named thread #%d both %s and %s in one session:\n%s"
                 % (index, shown[index][0], name, out))
        if "stop reason" in rest:
            shown[index] = (name, True)
    # The output of each command follows its echo; only the stop's thread
    # list may come between.
    blocks = re.split(r"^\(lldb\) thread select (\d+)\n", out, flags=re.M)
    s0, s1, d0 = (value(blocks[0], n) for n in ("s0", "s1", "d0"))
    if None in (s0, s1, d0) or d0 != (s1 << 32) | s0:
        fail("lldb's s0 and s1 of the running task are not the halves of its d0:\n" + blocks[0])
    checked = set()
    for index, block in zip(blocks[1::2], blocks[2::2]):
        name, running = shown.get(int(index), (None, False))
        if name not in fpu or running:
            continue
        want = fpu[name]
        got = (value(block, "s0"), value(block, "s31") if "s31" in want else None)
        if got != (want["s0"], want.get("s31")):
            fail("lldb's s0/s31 of suspended task %s (thread #%s) are %s, not its own:\n%s"
                 % (name, index, got, out))
        checked.add(name)
    # Every FPU task but the one that may be running was checked.
    if len(checked) < len(fpu) - 1:
        fail("lldb showed the single registers of only %s of the suspended FPU tasks %s:\n%s"
             % (sorted(checked) or "none", sorted(fpu), out))
    return len(checked)


def check_without_kernel(args, elf, qport):
    if not args.plain_elf:
        return
    bare = Proxy(args.velto, args.plain_elf, "127.0.0.1:%d" % qport)
    try:
        if bare.port is None:
            fail("velto gdbserver did not start on a program without the kernel:\n" + bare.log())
            return
        if "has no Velto kernel" not in bare.log():
            fail("no warning for a program without the kernel:\n" + bare.log())
        out = run(gdb_batch(args.gdb, elf, bare.port, ["info threads", "disconnect"]), 30)
        threads = [l for l in out.splitlines() if re.match(r"^\*?\s+\d+\s+Thread ", l)]
        if len(threads) != 1:
            fail("without the kernel gdb should see one thread:\n" + out)
    finally:
        bare.stop()


def check_unreachable_upstream(args, elf):
    nowhere = "127.0.0.1:%d" % free_port()
    lone = Proxy(args.velto, elf, nowhere)
    try:
        if lone.port is None:
            fail("velto gdbserver did not keep listening without its upstream:\n" + lone.log())
            return
        if lone.wait_for("cannot be reached", 10) is None:
            fail("no start-up warning for an unreachable upstream:\n" + lone.log())
        out = run(gdb_batch(args.gdb, elf, lone.port, ["info threads"]), 30)
        if "cannot reach the GDB server at " + nowhere not in out:
            fail("gdb was not told why the upstream is unreachable:\n" + out)
    finally:
        lone.stop()


def check_list_changes(args, elf, proxy):
    """The task list changes between two stops and gdb sees the new one
    (stale_checks.py); it changes the kernel, so it runs last."""
    out = run(gdb_batch(args.gdb, elf, proxy.port,
                        ["source " + os.path.join(HERE, "stale_checks.py"), "disconnect"]), 60)
    if "E2E-DONE 0 failures" in out:
        print("\n".join(l for l in out.splitlines() if l.startswith("E2E-STALE")))
    else:
        fail("the list changed between two stops:\n" + out)


def main():
    def extend(ap):
        ap.add_argument("--plain-elf", help="a program without the kernel")
        ap.add_argument("--threads-only", action="store_true",
                        help="only the thread checks, not the session scenarios")

    args = runner_args(extend)

    truth_path = os.path.join(args.firmware_dir, args.variant + ".json")
    truth = json.load(open(truth_path))
    elf = os.path.join(args.firmware_dir, truth["elf"])
    env = dict(os.environ, QEMU_AUDIO_DRV="none")

    qemu = proxy = None
    try:
        started = boot(args, truth, elf, env)
        if started is None:
            return 1
        qemu, qport = started

        proxy = Proxy(args.velto, elf, "127.0.0.1:%d" % qport, ["--trace"])
        if proxy.port is None:
            print("FAIL: velto gdbserver did not start:\n" + proxy.log())
            return 1

        out = run(gdb_batch(args.gdb, elf, proxy.port,
                            ["source " + os.path.join(HERE, "gdb_checks.py"), "disconnect"]),
                  90, env=dict(env, VELTO_TRUTH=truth_path))
        if "E2E-DONE 0 failures" in out:
            print("\n".join(l for l in out.splitlines() if l.startswith("E2E-")))
        else:
            fail("gdb's checks:\n" + out)

        if not args.threads_only:
            check_detach_and_second_gdb(args, elf, qport, proxy, truth)
            check_lldb(args, elf, proxy, qemu, truth)
            check_without_kernel(args, elf, qport)
            check_unreachable_upstream(args, elf)
        check_list_changes(args, elf, proxy)

        # The proxy must still be serving, and stop cleanly when told to.
        if proxy.proc.poll() is not None:
            fail("velto gdbserver ended during the test")
        status = proxy.stop()
        if status != 0:
            fail("velto gdbserver ended with status %s" % status)
        return 0 if not failures else 1
    finally:
        if proxy is not None:
            proxy.stop()
        stop(qemu, "qemu")
        if failures and proxy is not None:
            print("--- velto gdbserver log ---\n" + proxy.log())


if __name__ == "__main__":
    sys.exit(main())
