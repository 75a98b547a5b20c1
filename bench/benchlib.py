# SPDX-License-Identifier: Apache-2.0
"""What the gdb benchmarks share: QEMU paused after a while of run time, the
proxy on a free port, and a relay that counts the traffic of a GDB remote
protocol link and can model a debug probe's latency and bandwidth.

Only processes started here are stopped (firmware/tools/qemu_run.stop);
every wait is bounded.
"""
import os
import re
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "firmware",
                                "tools"))
from qemu_run import boot_qemu, stop  # noqa: E402,F401  (stop is re-exported)

MACHINES = {"cm": "mps2-an385", "cm3": "mps2-an385", "cm4f": "mps2-an386",
            "arm926": "versatilepb"}


def minimal_packets(spans, chunk):
    """Fewest reads of at most chunk bytes that cover every byte of spans."""
    packets, covered = 0, 0
    for a, n in sorted(spans):
        at = max(a, covered)
        if at >= a + n:
            continue
        k = (a + n - at + chunk - 1) // chunk
        packets += k
        covered = at + k * chunk
    return packets


class Relay(threading.Thread):
    """Forwards connections to the upstream, one at a time, and counts what
    crosses: bytes in each direction, request packets from the client side,
    round trips, 'm' packets, error replies. A round trip is a run of
    requests with no reply from the upstream in between (pipelined packets
    share one); an interrupt byte always starts one. Each request packet is
    also noted with its time, for counts over a time window.

    With latency (seconds) and bandwidth (bytes per second) it models a
    probe link: every round trip waits latency once, every byte in either
    direction 1 / bandwidth, on one clock for both directions, so that the
    wall time approaches round trips * latency + bytes / bandwidth plus what
    the two ends take themselves.
    """

    COUNTERS = ("bytes_up", "bytes_down", "requests", "round_trips", "memory_packets",
                "error_replies", "interrupts")

    def __init__(self, upstream_port, latency=0.0, bandwidth=None):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.upstream_port = upstream_port
        self.latency = latency
        self.bandwidth = bandwidth
        self.events = []  # (time, kind, new_round_trip, (address, length) of an 'm')
        self.totals = dict.fromkeys(self.COUNTERS, 0)
        self.kinds = {}  # request kind -> count
        self.stopping = False
        self.replied = True
        self.clock = 0.0
        self.lock = threading.Lock()

    def stop(self):
        self.stopping = True
        self.join(timeout=2)
        self.listener.close()

    def snapshot(self):
        """The counters so far (a copy): subtract two to count a phase."""
        with self.lock:
            return dict(self.totals, kinds=dict(self.kinds))

    def run(self):
        while not self.stopping:
            r, _, _ = select.select([self.listener], [], [], 0.2)
            if r:
                client, _ = self.listener.accept()
                try:
                    up = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
                except OSError:
                    client.close()
                    continue
                for sock in (client, up):
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.pump(client, up)

    def pump(self, client, up):
        pending, replies = b"", b""
        try:
            while not self.stopping:
                r, _, _ = select.select([client, up], [], [], 0.2)
                for s in r:
                    data = s.recv(65536)
                    if not data:
                        return
                    if s is client:
                        pending, new_trips = self.note_requests(pending + data)
                        with self.lock:
                            self.totals["bytes_up"] += len(data)
                        self.pace(new_trips * self.latency, len(data))
                        up.sendall(data)
                    else:
                        replies = self.note_replies(replies + data)
                        with self.lock:
                            self.totals["bytes_down"] += len(data)
                        self.pace(0.0, len(data))
                        client.sendall(data)
        except OSError:
            return
        finally:
            client.close()
            up.close()

    def pace(self, delay, size):
        """Holds the data back as the modelled link would. Short waits are
        carried on the clock rather than slept, so that sleep's overshoot
        does not add up over many small packets."""
        if not self.latency and not self.bandwidth:
            return
        cost = delay + (size / self.bandwidth if self.bandwidth else 0.0)
        now = time.monotonic()
        self.clock = max(self.clock, now) + cost
        if self.clock - now > 0.0002:
            time.sleep(self.clock - now)

    def note_requests(self, buf):
        """Counts the complete requests in buf; returns the incomplete rest
        and how many round trips began."""
        now = time.monotonic()
        new_trips = 0
        while True:
            if buf[:1] in (b"+", b"-"):
                buf = buf[1:]
                continue
            if buf[:1] == b"\x03":
                with self.lock:
                    self.events.append((now, "interrupt", True, None))
                    self.totals["interrupts"] += 1
                    self.totals["round_trips"] += 1
                    self.replied = False
                new_trips += 1
                buf = buf[1:]
                continue
            start = buf.find(b"$")
            if start < 0:
                return b"", new_trips
            end = buf.find(b"#", start)
            if end < 0 or len(buf) < end + 3:
                return buf[start:], new_trips
            body = buf[start + 1:end]
            kind = request_kind(body)
            span = None
            m = re.match(rb"m([0-9a-fA-F]+),([0-9a-fA-F]+)$", body)
            if m:
                span = (int(m.group(1), 16), int(m.group(2), 16))
            with self.lock:
                new = self.replied
                self.events.append((now, kind[:1], new, span))
                self.totals["requests"] += 1
                self.totals["round_trips"] += int(new)
                self.totals["memory_packets"] += int(span is not None)
                self.kinds[kind] = self.kinds.get(kind, 0) + 1
                self.replied = False
            new_trips += int(new)
            buf = buf[end + 3:]

    def note_replies(self, buf):
        """Notes the replies in buf (any packet ends a round trip); returns
        the incomplete rest."""
        while True:
            start = buf.find(b"$")
            if start < 0:
                return b""
            with self.lock:
                self.replied = True
            end = buf.find(b"#", start)
            if end < 0 or len(buf) < end + 3:
                return buf[start:]
            if re.fullmatch(rb"E[0-9a-fA-F]{2}", buf[start + 1:end]):
                with self.lock:
                    self.totals["error_replies"] += 1
            buf = buf[end + 3:]

    def count(self, t0, t1):
        """Requests noted between the times t0 and t1."""
        with self.lock:
            inside = [e for e in self.events if t0 <= e[0] <= t1]
        spans = [e[3] for e in inside if e[3] is not None]
        return {"requests": len(inside),
                "round_trips": sum(1 for e in inside if e[2]),
                "memory_packets": sum(1 for e in inside if e[1] == "m"),
                "minimal_memory_packets": minimal_packets(spans, 2048)}


def request_kind(body):
    """A short name for a request: the letter, or for q, Q and v packets the
    name up to its first separator (qXfer:features:read -> qXfer)."""
    if body[:1] in (b"q", b"Q", b"v"):
        m = re.match(rb"[qQv][A-Za-z]*", body)
        return m.group(0).decode("latin-1")
    return body[:1].decode("latin-1") or "?"


def monitor(path, commands):
    deadline = time.monotonic() + 5
    while True:
        try:
            conn = socket.socket(socket.AF_UNIX)
            conn.settimeout(5)
            conn.connect(path)
            break
        except OSError:
            conn.close()
            if time.monotonic() > deadline:
                raise RuntimeError("QEMU's monitor did not come up")
            time.sleep(0.05)
    with conn:
        for c in commands:
            conn.sendall(c.encode() + b"\n")
        time.sleep(0.1)


def start_paused_qemu(elf, machine, run_seconds, qemu="qemu-system-arm"):
    """QEMU with elf, run for run_seconds (every task starts and blocks) and
    then paused from QEMU's monitor, so that a client meets a stopped target
    as after a breakpoint. Returns (process, gdbstub port)."""
    workdir = tempfile.mkdtemp(prefix="velto-bench-")
    try:
        monitor_path = os.path.join(workdir, "monitor.sock")
        env = dict(os.environ, QEMU_AUDIO_DRV="none")
        started = boot_qemu(qemu, ["-M", machine, "-nographic", "-serial", "none", "-monitor",
                                   "unix:%s,server,nowait" % monitor_path],
                            elf, env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if started is None:
            raise RuntimeError("QEMU did not start")
        try:
            monitor(monitor_path, ["cont"])
            time.sleep(run_seconds)
            monitor(monitor_path, ["stop"])
        except BaseException:
            stop(started[0])
            raise
        return started
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def start_proxy(velto, elf, upstream_port, extra=()):
    """velto gdbserver on a free loopback port in front of upstream_port.
    Returns (process, port, log): log collects its standard error."""
    proxy = subprocess.Popen(
        [velto, "gdbserver", "--elf", elf, "--upstream", "127.0.0.1:%d" % upstream_port,
         "--listen", "127.0.0.1:0", *extra],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        port = None
        seen = []
        deadline = time.monotonic() + 10
        while port is None and time.monotonic() < deadline:
            r, _, _ = select.select([proxy.stderr], [], [], 0.5)
            if r:
                line = proxy.stderr.readline()
                if not line:
                    break
                seen.append(line)
                m = re.search(r"listening on [0-9.]+:(\d+)", line)
                if m:
                    port = int(m.group(1))
        if port is None:
            raise RuntimeError("velto gdbserver did not start: " + "".join(seen)[-400:])
    except BaseException:
        stop(proxy)
        raise
    log = []
    threading.Thread(target=lambda: log.extend(iter(proxy.stderr.readline, "")),
                     daemon=True).start()
    return proxy, port, log
