#!/usr/bin/env python3
"""gdb through velto gdbserver: the wall time of `info threads` plus
`thread apply all bt`, and the round trips they caused upstream.

QEMU runs a firmware on a free loopback port; a counting relay in this
script stands between the proxy and QEMU and notes every request packet the
proxy sends upstream; gdb-multiarch in batch mode connects to the proxy and
times the two commands. Only the processes this script starts are stopped,
always, also when a run fails; every wait is bounded.

Usage: gdb_proxy.py --velto BIN --firmware-dir DIR [--bench-dir DIR] --out JSON
"""
import argparse
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

GDB_SCRIPT = r"""
import gdb, json, time
gdb.execute("set pagination off")
gdb.execute("set confirm off")
tc = time.monotonic()
gdb.execute("target remote 127.0.0.1:%(port)d")
t0 = time.monotonic()
threads = gdb.execute("info threads", to_string=True)
t1 = time.monotonic()
bt = gdb.execute("thread apply all bt", to_string=True)
t2 = time.monotonic()
print("BENCH " + json.dumps({"tc": tc, "t0": t0, "t1": t1, "t2": t2,
                             "threads": threads.count("Thread "),
                             "frames": bt.count("\n#")}))
gdb.execute("detach")
"""

MACHINES = {"cm3": "mps2-an385", "cm4f": "mps2-an386", "arm926": "versatilepb"}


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


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(timeout=5)


class Relay(threading.Thread):
    """Forwards one connection to the upstream and notes, with the time, each
    request packet from the client side. A round trip is a run of requests
    with no reply from the upstream in between (pipelined packets share one).
    """

    def __init__(self, upstream_port):
        super().__init__(daemon=True)
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(4)
        self.port = self.listener.getsockname()[1]
        self.upstream_port = upstream_port
        self.events = []  # (time, kind, new_round_trip, (address, length) of an 'm')
        self.stopping = False
        self.replied = True
        self.lock = threading.Lock()

    def run(self):
        while not self.stopping:
            r, _, _ = select.select([self.listener], [], [], 0.2)
            if r:
                client, _ = self.listener.accept()
                up = socket.create_connection(("127.0.0.1", self.upstream_port), timeout=5)
                for sock in (client, up):
                    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                self.pump(client, up)

    def pump(self, client, up):
        pending = b""
        while not self.stopping:
            r, _, _ = select.select([client, up], [], [], 0.2)
            for s in r:
                data = s.recv(65536)
                if not data:
                    client.close()
                    up.close()
                    return
                if s is client:
                    pending = self.note_requests(pending + data)
                    up.sendall(data)
                else:
                    if b"$" in data:
                        with self.lock:
                            self.replied = True
                    client.sendall(data)

    def note_requests(self, buf):
        now = time.monotonic()
        while True:
            if buf[:1] in (b"+", b"-"):
                buf = buf[1:]
                continue
            if buf[:1] == b"\x03":
                with self.lock:
                    self.events.append((now, "interrupt", True))
                buf = buf[1:]
                continue
            start = buf.find(b"$")
            if start < 0:
                return b""
            end = buf.find(b"#", start)
            if end < 0 or len(buf) < end + 3:
                return buf[start:]
            kind = buf[start + 1:start + 2].decode("latin-1")
            span = None
            m = re.match(rb"m([0-9a-fA-F]+),([0-9a-fA-F]+)$", buf[start + 1:end])
            if m:
                span = (int(m.group(1), 16), int(m.group(2), 16))
            with self.lock:
                self.events.append((now, kind, self.replied, span))
                self.replied = False
            buf = buf[end + 3:]

    def count(self, t0, t1):
        with self.lock:
            inside = [e for e in self.events if t0 <= e[0] <= t1]
        spans = [e[3] for e in inside if e[3] is not None]
        return {"requests": len(inside),
                "round_trips": sum(1 for e in inside if e[2]),
                "memory_packets": sum(1 for e in inside if e[1] == "m"),
                "minimal_memory_packets": minimal_packets(spans, 2048)}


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


def measure(velto, name, elf, machine, gdb, count):
    """One gdb session. With count, relays note the traffic on both sides of
    the proxy (and slow it down); without, only the times are taken."""
    qemu = proxy = None
    relay = front = None
    env = dict(os.environ, QEMU_AUDIO_DRV="none")
    try:
        qport = free_port()
        workdir = tempfile.mkdtemp(prefix="velto-bench-")
        monitor_path = os.path.join(workdir, "monitor.sock")
        qemu = subprocess.Popen(
            ["qemu-system-arm", "-M", machine, "-nographic", "-serial", "none",
             "-monitor", "unix:%s,server,nowait" % monitor_path, "-kernel", elf, "-S",
             "-gdb", "tcp:127.0.0.1:%d" % qport],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        # Run for a second (every task starts and blocks), then pause it from
        # QEMU's monitor, so that the proxy meets a stopped target as after a
        # breakpoint.
        monitor(monitor_path, ["cont"])
        time.sleep(1.0)
        monitor(monitor_path, ["stop"])
        upstream = qport
        if count:
            relay = Relay(qport)
            relay.start()
            upstream = relay.port
        proxy = subprocess.Popen(
            [velto, "gdbserver", "--elf", elf, "--upstream", "127.0.0.1:%d" % upstream,
             "--listen", "127.0.0.1:0"],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        port = None
        deadline = time.monotonic() + 10
        while port is None and time.monotonic() < deadline:
            r, _, _ = select.select([proxy.stderr], [], [], 0.5)
            if r:
                line = proxy.stderr.readline()
                if not line:
                    break
                m = re.search(r"listening on [0-9.]+:(\d+)", line)
                if m:
                    port = int(m.group(1))
        if port is None:
            raise RuntimeError("velto gdbserver did not start")
        log = []
        threading.Thread(target=lambda: log.extend(iter(proxy.stderr.readline, "")),
                         daemon=True).start()
        if count:
            front = Relay(port)  # gdb's own requests to the proxy
            front.start()
            port = front.port
        with tempfile.NamedTemporaryFile("w", suffix=".py", delete=False) as f:
            f.write(GDB_SCRIPT % {"port": port})
            script = f.name
        try:
            out = subprocess.run([gdb, "-nx", "-batch", elf, "-x", script],
                                 capture_output=True, text=True, timeout=120)
        finally:
            os.unlink(script)
        m = re.search(r"^BENCH (.*)$", out.stdout, re.M)
        if not m:
            raise RuntimeError("gdb gave no figures: " + (out.stderr or out.stdout)[-400:] +
                               "\nproxy: " + "".join(log)[-600:])
        marks = json.loads(m.group(1))
        if not count:
            return {"firmware": name, "threads": marks["threads"], "frames": marks["frames"],
                    "seconds": marks["t2"] - marks["t0"],
                    "seconds_connect": marks["t0"] - marks["tc"],
                    "seconds_info_threads": marks["t1"] - marks["t0"],
                    "seconds_backtraces": marks["t2"] - marks["t1"]}
        counts = relay.count(marks["t0"], marks["t2"])
        phases = {}
        for phase, (a, b) in (("connect", ("tc", "t0")), ("info_threads", ("t0", "t1")),
                              ("backtraces", ("t1", "t2"))):
            phases[phase] = {"upstream": relay.count(marks[a], marks[b]),
                             "gdb": front.count(marks[a], marks[b])}
        return {"phases": phases,
                "gdb_requests": front.count(marks["t0"], marks["t2"])["requests"],
                "gdb_memory_packets": front.count(marks["t0"], marks["t2"])["memory_packets"],
                "gdb_minimal_memory_packets":
                    front.count(marks["t0"], marks["t2"])["minimal_memory_packets"],
                **counts}
    finally:
        stop(proxy)
        stop(qemu)
        for r in (relay, front):
            if r is not None:
                r.stopping = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--velto", required=True)
    ap.add_argument("--firmware-dir", required=True, help="test kernel build")
    ap.add_argument("--bench-dir", help="benchmark firmware")
    ap.add_argument("--gdb", default="gdb-multiarch")
    ap.add_argument("--out", required=True)
    args = ap.parse_args()

    cases = []
    for variant, port in (("cm3-v42200", "cm3"), ("cm4f-v42200", "cm4f"),
                          ("arm926-v38802", "arm926")):
        elf = os.path.join(args.firmware_dir, variant + ".elf")
        if os.path.exists(elf):
            cases.append(("demo " + variant, elf, MACHINES[port]))
    if args.bench_dir:
        for port in ("cm4f",):
            for n in (32, 100):
                name = "bench-%s-%d" % (port, n)
                elf = os.path.join(args.bench_dir, name + ".elf")
                if os.path.exists(elf):
                    cases.append((name, elf, MACHINES[port]))
    runs, failed = [], 0
    for name, elf, machine in cases:
        try:
            run = measure(args.velto, name, elf, machine, args.gdb, count=False)
            traffic = measure(args.velto, name, elf, machine, args.gdb, count=True)
            run.update(traffic)
            print("%-22s threads %3d  %.3f s  upstream round trips %4d  'm' %4d  "
                  "gdb requests %4d  'm' %4d" %
                  (name, run["threads"], run["seconds"], run["round_trips"],
                   run["memory_packets"], run["gdb_requests"], run["gdb_memory_packets"]))
            for phase, f in run["phases"].items():
                print("    %-13s upstream %4d (m %4d)  gdb %4d (m %4d)" %
                      (phase, f["upstream"]["round_trips"],
                       f["upstream"]["memory_packets"], f["gdb"]["requests"],
                       f["gdb"]["memory_packets"]))
            runs.append(run)
        except (RuntimeError, OSError, subprocess.TimeoutExpired) as e:
            print("gdb_proxy: %s: %s" % (name, e), file=sys.stderr)
            failed += 1
    with open(args.out, "w") as f:
        json.dump({"description":
                   "gdb-multiarch in batch mode, connected to `velto gdbserver` in front of "
                   "QEMU's gdbstub on loopback, the target paused after a second of run time. Time and upstream traffic from the start of "
                   "`info threads` to the end of `thread apply all bt`; connecting (`target remote`, "
                   "during which the proxy takes its first task list) is shown apart. "
                   "Requests are counted in a second, otherwise equal session by relays on both "
                   "sides of the proxy (the timed session runs without them); an upstream round "
                   "trip is a run of requests without a reply in between.",
                   "runs": runs}, f, indent=2)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
