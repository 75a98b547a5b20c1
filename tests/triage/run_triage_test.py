#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""velto triage over a generated set of dumps with known groups
(bench/triage_dumps.py fixture):

  local  near-duplicates merge, look-alikes split, bad dumps are one error
         line each; any --jobs, and --no-group lines grouped by --group,
         give the same output.
  dask   the same groups from python3 -m velto_dask on a local scheduler
         with two worker processes, one of them killed partway.
  recipe docs/triage.md's local cluster run as printed, from the top of the
         source tree (workers without velto_dask on their path), and as
         with the package (velto on the PATH); its failures say what to do.
  html   the page of the groups in headless Chromium: largest first, each
         with its fault and backtrace, the dumps' text escaped.
  cores  the crash capture's cores of every CPU (written under QEMU): each
         matched to its build and its fault, no group across faults.
  walk   a folder with a subfolder that cannot be read, a FIFO and links
         to nothing, in a loop and to a folder above: every readable dump
         is analysed, the subfolder is an error line, each of the others a
         skipped line with its reason, counted apart from the dumps.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench"))


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def run(cmd, **kw):
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=90, **kw)
    if res.returncode != 0:
        fail("%s: exit %d\n%s%s" % (" ".join(cmd[:3]), res.returncode, res.stdout, res.stderr))
    return res.stdout


def setup(args, scratch):
    elf_dir = os.path.join(scratch, "elf")
    os.makedirs(elf_dir)
    for elf in args.elf:
        shutil.copy(elf, elf_dir)
    dumps = os.path.join(scratch, "dumps")
    run([sys.executable, os.path.join(ROOT, "bench", "triage_dumps.py"), "fixture", "--out", dumps,
         "--nm", args.nm, "--objcopy", args.objcopy] + sum([["--elf", e] for e in args.elf], []))
    expected = json.load(open(dumps + ".json"))
    return elf_dir, dumps, expected


def parse(out):
    lines = [json.loads(line) for line in out.splitlines()]
    return lines[:-1], lines[-1]


def check_groups(dump_lines, groups, expected, builds):
    by_dump = {os.path.basename(l["dump"]): l for l in dump_lines}
    if sorted(by_dump) != sorted(expected):
        fail("dumps %s, expected %s" % (sorted(by_dump), sorted(expected)))
    key_group = {}
    for name, key in expected.items():
        line = by_dump[name]
        if line.get("version") != 1:
            fail("%s: no version 1: %s" % (name, line))
        if key == "error":
            if "error" not in line or "signature" in line:
                fail("%s must be an error line: %s" % (name, line))
            continue
        if "error" in line:
            fail("%s: %s" % (name, line["error"]))
        key_group.setdefault(key, set()).add(line["group"])
    for key, found in key_group.items():
        if len(found) != 1:
            fail("dumps of %s fell into %d groups" % (key, len(found)))
    if len({g for s in key_group.values() for g in s}) != len(key_group):
        fail("look-alikes merged: %s" % key_group)
    counts = {g["group"]: g["count"] for g in groups["groups"]}
    for key, (group,) in key_group.items():
        want = sum(1 for k in expected.values() if k == key)
        if counts.get(group) != want:
            fail("group of %s counts %s, expected %d" % (key, counts.get(group), want))
    if [g["count"] for g in groups["groups"]] != sorted(counts.values(), reverse=True):
        fail("groups not largest first")
    if groups["errors"] != sum(1 for k in expected.values() if k == "error"):
        fail("errors counted %s" % groups["errors"])
    a_main = next(g for g in groups["groups"] if g["group"] in key_group["a-main"])
    if len(a_main["builds"]) != builds:
        fail("a-main must count all %d builds: %s" % (builds, a_main["builds"]))
    return key_group


def local(args, scratch):
    elf_dir, dumps, expected = setup(args, scratch)
    triage = [args.velto, "triage", "--elf-dir", elf_dir]
    out = run(triage + ["--json", dumps])
    dump_lines, groups = parse(out)
    check_groups(dump_lines, groups, expected, len(args.elf))
    signatures = {g["signature"] for g in groups["groups"]}
    for frames in ("tri_leaf_a < tri_mid < tri_top", "tri_leaf_b < tri_mid < tri_top"):
        if not any(s.endswith(frames) for s in signatures):
            fail("no signature ends with %s: %s" % (frames, signatures))
    if any("memset" in s or "tri_outer" in s for s in signatures):
        fail("a library frame or a frame below the top ones in %s" % signatures)

    if run(triage + ["--json", "--jobs", "1", dumps]) != out:
        fail("--jobs 1 gives another output")
    # The text: a line feed in a dump's task name starts no line of its own,
    # and what a dump holds is escaped once (the signature too).
    text = run(triage + [dumps])
    if "\nFAKE" in text or "\x1b" in text or "\\\\" in text:
        fail("a dump's text reached the terminal raw or escaped twice:\n%s" % text)
    if "in task <b>M\\x1b[2J&'\"\\x0aFAKE: x</b>" not in text:
        fail("the hostile task name is not in the text once escaped:\n%s" % text)
    lines = os.path.join(scratch, "lines.jsonl")
    with open(lines, "w") as f:
        f.write(run(triage + ["--no-group", "--jobs", "3", dumps]))
    if run([args.velto, "triage", "--group", "--json", lines]) != out:
        fail("--no-group then --group gives another output than the local run")
    # One --elf: the dumps of the other build are errors, not quietly wrong.
    one = parse(run([args.velto, "triage", "--elf", args.elf[0], "--json", dumps]))[0]
    wrong = [l for l in one if os.path.basename(l["dump"]).startswith("b2-")]
    if not wrong or any("is build" not in l.get("error", "") for l in wrong):
        fail("--elf must refuse dumps of another build: %s" % wrong[:1])
    # Exit status: 2 for usage errors, 1 when nothing given yielded a dump
    # (a mistyped folder, an empty one, only programs), 0 when some did; a
    # program among the dumps is passed over, not counted as a dump.
    empty = os.path.join(scratch, "empty")
    os.makedirs(empty)
    for argv, status, said in (
            ([], 2, "give one or more dumps or folders"),
            (["--elf", args.elf[0], "--elf-dir", elf_dir, dumps], 2, ""),
            (["--group", "--elf", args.elf[0], lines], 2, ""),
            (["--group"], 2, "give one or more files of lines"),
            # A binary file as lines: one sentence, not a parser's error per line.
            (["--group", args.elf[0]], 1, "line 1: binary data, where velto triage --no-group"),
            (["--elf", args.elf[0], dumps + "-mistyped"], 1, "no dump could be used"),
            (["--elf", args.elf[0], empty], 1, "no dump was found"),
            (["--elf", args.elf[0], args.elf[0]], 1, "skipped: a program, not a core"),
            # A plug-in that cannot be loaded: each dump says so.
            (["--elf-dir", elf_dir, "--plugin", os.path.join(scratch, "none.so"), dumps], 1,
             "not usable: plug-in '%s' does not exist" % os.path.join(scratch, "none.so")),
            (["--elf-dir", elf_dir, elf_dir, dumps], 0, "%d dumps," % len(expected))):
        res = subprocess.run([args.velto, "triage"] + argv, capture_output=True, text=True)
        if res.returncode != status or said not in res.stdout + res.stderr:
            fail("velto triage %s: exit %d, expected %d and %r:\n%s%s" %
                 (argv, res.returncode, status, said, res.stdout, res.stderr))
    programs = [json.loads(l) for l in run(triage + ["--no-group", elf_dir]).splitlines()]
    if len(programs) != len(args.elf) or not all(
            "a program" in l.get("skipped", "") for l in programs):
        fail("programs given as dumps must be skipped lines: %s" % programs)
    print("local: %d dumps, %d groups" % (len(dump_lines), len(groups["groups"])))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Cluster:
    """Processes of a local Dask cluster, each in a session of its own, all
    ended on close."""

    def __init__(self, env, cwd):
        self.env, self.cwd, self.procs = env, cwd, []

    def start(self, cmd):
        p = subprocess.Popen(cmd, env=self.env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, cwd=self.cwd, start_new_session=True)
        self.procs.append(p)
        return p

    def wait_workers(self, address, count):
        probe = ("from distributed import Client\nimport sys,time\nc=Client(sys.argv[1],timeout=20)\n"
                 "t=time.time()\nwhile len(c.scheduler_info()['workers'])<%d and time.time()-t<30:"
                 " time.sleep(0.1)\nsys.exit(0 if len(c.scheduler_info()['workers'])>=%d else 1)\n"
                 % (count, count))
        run(["/usr/bin/python3", "-c", probe, address], env=self.env)

    def close(self):
        for p in self.procs:
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
        for p in self.procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)


def dask(args, scratch):
    elf_dir, dumps, expected = setup(args, scratch)
    local_out = run([args.velto, "triage", "--elf-dir", elf_dir, "--json", dumps])
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"))
    port = free_port()
    py = "/usr/bin/python3"
    cluster = Cluster(env, scratch)
    start = cluster.start

    # velto on the workers, slowed so that a worker can be killed while it
    # holds shares; each call leaves a mark.
    marks = os.path.join(scratch, "marks")
    slow = os.path.join(scratch, "slow-velto")
    with open(slow, "w") as f:
        f.write("#!/bin/sh\necho x >> %s\nsleep 0.3\nexec %s \"$@\"\n" % (marks, args.velto))
    os.chmod(slow, 0o755)
    try:
        start([py, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port",
               str(port), "--no-dashboard"])
        address = "tcp://127.0.0.1:%d" % port
        workers = [start([py, "-m", "distributed.cli.dask_worker", address, "--nworkers", "1",
                          "--nthreads", "1", "--no-dashboard", "--no-nanny"]) for _ in range(2)]
        client_cmd = [py, "-m", "velto_dask", "triage", "--scheduler", address]
        cluster.wait_workers(address, 2)

        out = run(client_cmd + ["--velto", args.velto, "--elf-dir", elf_dir, "--json", dumps],
                  env=env)
        if out != local_out:
            fail("the cluster's output differs from the local run's:\n%s\n%s" % (out, local_out))

        # One worker killed while the shares run: no dump lost.
        client = subprocess.Popen(client_cmd + ["--velto", slow, "--share", "1", "--elf-dir",
                                                elf_dir, "--json", dumps], env=env,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.time() + 30
        while time.time() < deadline:
            if os.path.exists(marks) and len(open(marks).read().split()) >= 4:
                break
            time.sleep(0.05)
        os.killpg(workers[0].pid, signal.SIGKILL)
        killed_out, err = client.communicate(timeout=90)
        if client.returncode != 0:
            fail("velto_dask after a worker was killed: exit %d\n%s" % (client.returncode, err))
        if killed_out != local_out:
            fail("after a worker was killed the output differs from the local run's:\n%s" %
                 killed_out)
        print("dask: %d calls of velto, the output equal to the local run's" %
              len(open(marks).read().split()))

        # The workers stopped, then the scheduler gone, each partway: the
        # client ends in one sentence, exit 1, and keeps the lines of the
        # shares that finished.
        def partial(name, cut, progress):
            lines = os.path.join(scratch, name + ".jsonl")
            started = time.time()
            client = subprocess.Popen(client_cmd + ["--velto", slow, "--share", "1",
                                                    "--progress-seconds", str(progress),
                                                    "--lines", lines, "--elf-dir", elf_dir,
                                                    dumps], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
            while time.time() < started + 30 and (not os.path.exists(lines) or
                                                   os.path.getsize(lines) == 0):
                time.sleep(0.05)
            cut()
            cut_at = time.time()
            _, err = client.communicate(timeout=90)
            took = time.time() - cut_at
            last = err.strip().splitlines()[-1] if err.strip() else ""
            if client.returncode != 1 or "Traceback" in err or not last.startswith("velto_dask:"):
                fail("%s: exit %d, stderr:\n%s" % (name, client.returncode, err))
            kept = [json.loads(l) for l in open(lines).read().splitlines()]
            if not kept or any("dump" not in l for l in kept) or lines not in last:
                fail("%s: the finished shares' lines are not kept: %d lines; %s" %
                     (name, len(kept), last))
            print("%s: ended %.1f s after the cut, %d lines kept: %s" % (name, took, len(kept),
                                                                        last))
            return last

        last = partial("stopped", lambda: os.killpg(workers[1].pid, signal.SIGSTOP), 3)
        if "outstanding" not in last:
            fail("stopped workers: the outstanding shares are not named: %s" % last)
        os.killpg(workers[1].pid, signal.SIGCONT)
        last = partial("scheduler", lambda: os.killpg(cluster.procs[0].pid, signal.SIGKILL), 60)
        if "scheduler" not in last:
            fail("a lost scheduler is not said: %s" % last)
    finally:
        cluster.close()


def recipe_lines():
    """The commands of docs/triage.md's local cluster, continuation lines
    joined."""
    text = open(os.path.join(ROOT, "docs", "triage.md"), encoding="utf-8").read()
    block = text.split("A local cluster to try it", 1)[1].split("\n\n", 2)[1]
    return [line.strip() for line in block.replace("\\\n", " ").splitlines()]


def recipe(args, scratch):
    elf_dir, dumps, _ = setup(args, scratch)
    local_out = run([args.velto, "triage", "--elf-dir", elf_dir, dumps])
    port = str(free_port())
    # As printed, but for the port, the folders and the build's velto; no
    # PYTHONPATH of the test's own reaches the cluster.
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    lines = [l.replace("8786", port).replace("build/linux/cli/velto", args.velto)
             .replace("builds/", elf_dir).replace("dumps/", dumps) for l in recipe_lines()]
    if len(lines) != 3 or not all(l.endswith(" &") for l in lines[:2]):
        fail("docs/triage.md's local cluster is not two commands in the background and a "
             "client: %s" % lines)
    cluster = Cluster(env, ROOT)
    try:
        for line in lines[:2]:
            cluster.start(["bash", "-c", line[:-2]])
        cluster.wait_workers("tcp://127.0.0.1:" + port, 2)
        shell = ["bash", "-c"]
        if run(shell + [lines[2]], env=env, cwd=ROOT) != local_out:
            fail("the recipe's output differs from the local run's")
        # As with the package: velto on the PATH, no --velto.
        on_path = dict(env, PATH=os.path.dirname(args.velto) + os.pathsep + env["PATH"])
        packaged = lines[2].replace("--velto " + args.velto, "")
        if run(shell + [packaged], env=on_path, cwd=ROOT) != local_out:
            fail("the recipe with velto on the PATH differs from the local run")
    finally:
        cluster.close()
    # Failures that say what to do (before any scheduler is reached).
    client = ["/usr/bin/python3", "-m", "velto_dask", "triage", "--scheduler",
              "tcp://127.0.0.1:1", "--elf-dir", elf_dir, dumps]
    source = dict(env, PYTHONPATH=os.path.join(ROOT, "python"))
    for extra, path, said in ((["--velto", "no/such/velto"], env["PATH"], "--velto no/such/velto"),
                              ([], "/usr/bin:/bin", "give its path with --velto PATH")):
        res = subprocess.run(client[:6] + extra + client[6:], capture_output=True, text=True,
                             env=dict(source, PATH=path), cwd=scratch, timeout=60)
        if res.returncode == 0 or said not in res.stderr:
            fail("velto_dask %s with PATH=%s: exit %d, %r not said: %s" %
                 (extra, path, res.returncode, said, res.stderr))
    print("recipe: as printed and with velto on the PATH, the local run's output")


def html(args, scratch):
    elf_dir, dumps, _ = setup(args, scratch)
    page = os.path.join(scratch, "groups.html")
    run([args.velto, "triage", "--elf-dir", elf_dir, "--html", page, dumps])
    text = open(page, encoding="utf-8").read()
    for external in ("<script", "<link", "<img", "src=", "url(", "@import", "//"):
        if external in text:
            fail("the page has %s" % external)
    if "<b>M" in text:
        fail("a task name reached the page as markup")
    cmd = [args.chromium, "--headless", "--disable-gpu", "--dump-dom", "file://" + page]
    if os.geteuid() == 0:
        cmd.insert(2, "--no-sandbox")
    dom = subprocess.run(cmd, capture_output=True, text=True, timeout=60).stdout
    counts = [int(part.split("</span>")[0]) for part in dom.split('<span class="count">')[1:]]
    if counts != sorted(counts, reverse=True) or len(counts) != 4:
        fail("groups in the DOM: %s" % counts)
    for want in ("HardFault, forced: escalated from BusFault", "tri_leaf_a", "tri_leaf_b",
                 "in task Sensor", "&lt;b&gt;M\\x1b[2J&amp;", "5 not usable"):
        if want not in dom:
            fail("%r not in the rendered page" % want)
    print("html: %d groups rendered, largest first" % len(counts))


def cores(args, scratch):
    """The crash capture's cores of every CPU, with the programs of their
    folder: every core usable and matched to its build, its fault and
    function as the capture's list says, and no group holding cores of two
    different faults (class, escalation, function)."""
    listing = json.load(open(args.cores))
    folder = os.path.dirname(os.path.abspath(args.cores))
    runs = {os.path.join(folder, c["core"]): c for c in listing["cores"] if c.get("core")}
    firmware = os.path.dirname(os.path.join(folder, next(iter(runs.values()))["elf"]))
    dump_lines, groups = parse(run([args.velto, "triage", "--elf-dir", firmware, "--json"] +
                                   sorted(runs)))
    truth_of_group = {}
    for line in dump_lines:
        truth = runs[line["dump"]]
        if "error" in line:
            fail("%s: %s" % (line["dump"], line["error"]))
        fault = line["fault"]
        if fault["kind"] != truth["class"] or fault["task"] != truth["task"]:
            fail("%s: %s in %s, expected %s in %s" % (line["dump"], fault["kind"], fault["task"],
                                                     truth["class"], truth["task"]))
        if truth["function"] not in line["signature"] and not truth["function"].startswith("OS_"):
            fail("%s: %s not in the signature %s" % (line["dump"], truth["function"],
                                                     line["signature"]))
        key = (truth["class"], truth.get("escalated_from"), truth["function"])
        if truth_of_group.setdefault(line["group"], key) != key:
            fail("group %s holds %s and %s" % (line["group"], truth_of_group[line["group"]], key))
    if groups["dumps"] != len(runs) or groups["errors"] != 0:
        fail("groups line: %s dumps, %s errors of %d" % (groups["dumps"], groups["errors"],
                                                         len(runs)))
    print("cores: %d cores of %d variants in %d groups" %
          (len(runs), len({r["variant"] for r in runs.values()}), len(groups["groups"])))


def walk(args, scratch):
    elf_dir, dumps, expected = setup(args, scratch)
    good = sorted(n for n, k in expected.items() if k != "error")[:8]
    top = os.path.join(scratch, "walk")
    folders = [top, os.path.join(top, "a"), os.path.join(top, "b-locked"),
               os.path.join(top, "c", "deeper")]
    for i, name in enumerate(good):
        os.makedirs(folders[i // 2], exist_ok=True)
        shutil.copy(os.path.join(dumps, name), folders[i // 2])
    os.mkfifo(os.path.join(top, "fifo"))
    os.symlink("nowhere", os.path.join(top, "dangling"))
    os.symlink("loop", os.path.join(top, "a", "loop"))
    os.symlink("..", os.path.join(top, "a", "up"))
    locked = folders[2]
    os.chmod(locked, 0)
    cmd = [args.velto, "triage", "--elf-dir", elf_dir, "--json", top]
    if os.geteuid() == 0:
        # root reads any folder: the walk runs as nobody, who cannot.
        if not shutil.which("setpriv"):
            print("walk: skipped (root, and no setpriv to drop privileges)")
            return
        for path, subdirs, files in os.walk(scratch):
            os.chmod(path, 0 if path == locked else 0o755)
            for f in files:
                if not os.path.islink(os.path.join(path, f)):
                    os.chmod(os.path.join(path, f), 0o644)
        os.chmod(scratch, 0o755)
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
    res = subprocess.run(cmd, capture_output=True, text=True, timeout=90)
    os.chmod(locked, 0o755)
    if res.returncode == 2 or not res.stdout:
        fail("walk: exit %d\n%s" % (res.returncode, res.stderr))
    lines, groups = parse(res.stdout)
    by_path = {os.path.relpath(l["dump"], top): l for l in lines}
    analysed = sorted(p for p, l in by_path.items() if "signature" in l)
    want = sorted(os.path.relpath(os.path.join(folders[i // 2], n), top)
                  for i, n in enumerate(good) if i // 2 != 2)
    if analysed != want:
        fail("walk: analysed %s, expected %s" % (analysed, want))
    if "cannot read" not in by_path.get("b-locked", {}).get("error", ""):
        fail("walk: the locked folder has no error line: %s" % by_path.get("b-locked"))
    reasons = {"fifo": "FIFO", "dangling": "to nothing", "a/loop": "loop",
               "a/up": "folder above it"}
    for path, reason in reasons.items():
        if reason not in by_path.get(path, {}).get("skipped", ""):
            fail("walk: %s must be skipped for '%s': %s" % (path, reason, by_path.get(path)))
    if (groups["dumps"], groups["errors"], groups["skipped"]) != (len(want) + 1, 1, len(reasons)):
        fail("walk: the groups line counts %s dumps, %s errors, %s skipped" %
             (groups["dumps"], groups["errors"], groups["skipped"]))
    print("walk: %d dumps analysed past a folder that cannot be read, %d skipped" %
          (len(analysed), len(reasons)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("local", "dask", "recipe", "html", "cores", "walk"))
    ap.add_argument("--velto", required=True)
    ap.add_argument("--elf", action="append", required=True)
    ap.add_argument("--nm", default="arm-none-eabi-nm")
    ap.add_argument("--objcopy", default="arm-none-eabi-objcopy")
    ap.add_argument("--chromium", default="chromium")
    ap.add_argument("--cores", help="the crash capture's cores.json (mode cores)")
    args = ap.parse_args()
    args.velto = os.path.abspath(args.velto)
    with tempfile.TemporaryDirectory(prefix="triage_test.") as scratch:
        {"local": local, "dask": dask, "recipe": recipe, "html": html, "cores": cores,
         "walk": walk}[args.mode](args, scratch)


if __name__ == "__main__":
    main()
