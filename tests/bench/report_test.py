#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""bench/report.py writes the whole of docs/performance.md: every section of
the document, measured or not, and the probe link's tables with the
connect, the first stop and the previous binary side by side."""
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
REPORT = os.path.join(ROOT, "bench", "report.py")
OPS = ("connect", "first_stop", "stepi", "continue_interrupt", "thread_info", "backtraces",
       "ide_stop")


def write(folder, name, value):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        json.dump(value, f)
    return path


def report(folder, probe_link=None):
    """The document report.py writes from a machine, no plug-in figures and
    the probe link's figures (or none)."""
    out = os.path.join(folder, "performance.md")
    args = [sys.executable, REPORT, out, write(folder, "machine.json", {"date": "today"}),
            write(folder, "plugin.json", {"benchmarks": []}), "", "", "",
            write(folder, "probe_link.json", probe_link) if probe_link else ""]
    subprocess.run(args, check=True, cwd=folder)
    with open(out) as f:
        return f.read()


def figures(round_trips, down, up, seconds=0.1):
    return {"round_trips": round_trips, "bytes_down": down, "bytes_up": up,
            "seconds": seconds, "requests": round_trips, "memory_packets": 0,
            "error_replies": 0}


def probe_link(previous):
    """One benchmark firmware with 100 tasks; the proxy connects in 36
    round trips and 47,000 bytes down, the previous binary in 131 and
    447,000; the first stop costs the proxy 9 round trips."""
    modes = {
        "direct": {op: figures(35 if op == "connect" else 25, 3700, 700) for op in OPS},
        "proxy": {op: figures(4, 17000, 3400) for op in OPS},
        "previous": {op: figures(5, 25900, 3500) for op in OPS},
    }
    modes["proxy"]["connect"] = figures(36, 47000, 800)
    modes["previous"]["connect"] = figures(131, 447000, 900)
    modes["proxy"]["first_stop"] = figures(9, 20000, 3500)
    if not previous:
        del modes["previous"]
    for m in modes.values():
        m.update(threads=100, frames=200)
    return {
        "description": "", "seconds": 1, "operations": list(OPS),
        "link": {"latency_s": 0.001, "bandwidth_bytes_per_s": 1e6},
        "reference": {"latency_s": 0.001, "bandwidth_bytes_per_s": 1e6},
        "profiles": [{"name": n, "latency_s": l, "bandwidth_bytes_per_s": b} for n, l, b in (
            ("0.1 ms, 4 MB/s", 0.0001, 4e6), ("1 ms, 1 MB/s", 0.001, 1e6),
            ("4 ms, 200 KB/s", 0.004, 2e5), ("20 ms, 1 MB/s", 0.02, 1e6))],
        "previous": {"name": "previous (1d38db0)", "velto": "velto"} if previous else None,
        "firmware": [{"name": "bench-cm4f-100", "port": "cm4f", "tasks": 100,
                      "machine": "mps2-an386", "runs": [], "errors": [], "median": modes}],
    }


def row(doc, *cells):
    """The table line whose first cells are cells."""
    start = "| " + " | ".join(cells) + " |"
    return next((l for l in doc.splitlines() if l.startswith(start)), None)


class Report(unittest.TestCase):
    def test_every_section_of_the_document_is_written_even_unmeasured(self):
        with open(os.path.join(ROOT, "docs", "performance.md")) as f:
            headings = re.findall(r"^## .*$", f.read(), re.M)
        with tempfile.TemporaryDirectory() as folder:
            doc = report(folder)
        self.assertEqual(headings, re.findall(r"^## .*$", doc, re.M),
                         "docs/performance.md is written by bench/report.sh: each of its "
                         "sections needs its writer in bench/report.py, in the same order")
        self.assertIn("## The crash capture on the target\n\nNot measured in this run", doc)

    def test_connect_and_first_stop_beside_direct_and_the_previous_binary(self):
        with tempfile.TemporaryDirectory() as folder:
            doc = report(folder, probe_link(previous=True))
        connect = row(doc, "bench-cm4f-100", "100", "connect (`target remote`)")
        self.assertIsNotNone(connect, doc)
        # direct, proxy, previous; then the ratios, the proxy's modelled time
        # (36 ms + 47.8 KB at 1 MB/s) against the previous binary's.
        self.assertIn("| 35 / 3.7 / 0.7 | 36 / 47.0 / 0.8 | 131 / 447.0 / 0.9 |", connect)
        self.assertIn("| 0.039 / 0.084 / 0.579 | 2.13× | 0.14× |", connect)
        self.assertIsNotNone(row(doc, "bench-cm4f-100", "100",
                                 "first stop (IDE stop after connecting)", "25 / 3.7 / 0.7",
                                 "9 / 20.0 / 3.5"), doc)
        # Each target with its figure: 36 round trips misses 35, 47 KB meets 48.
        self.assertIsNotNone(row(doc, "connect: at 100 tasks at most 35 round trips", "0 of 1",
                                 "36 (bench-cm4f-100)"), doc)
        self.assertIsNotNone(row(doc, "connect: at 100 tasks at most 48 KB down", "1 of 1",
                                 "47.0 KB (bench-cm4f-100)"), doc)
        self.assertIsNotNone(row(doc, "IDE stop: modelled at most 1 × the previous binary on "
                                 "every link", "1 of 1"), doc)

    def test_results_without_a_previous_binary_have_no_column_for_it(self):
        with tempfile.TemporaryDirectory() as folder:
            doc = report(folder, probe_link(previous=False))
        connect = row(doc, "bench-cm4f-100", "100", "connect (`target remote`)")
        self.assertRegex(connect, r"^\| [^|]+ \| 100 \| [^|]+ \| 35 / 3.7 / 0.7 \| "
                                  r"36 / 47.0 / 0.8 \| 1.03× \|")
        header = row(doc, "firmware", "tasks", "operation")
        self.assertNotIn("previous", header)


if __name__ == "__main__":
    unittest.main()
