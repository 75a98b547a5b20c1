# SPDX-License-Identifier: Apache-2.0
"""velto triage over a Dask cluster.

The client shares the dumps out (a folder stands for the regular files under
it, as velto takes it), and every share is one Dask task: a
worker runs `velto triage --no-group` on it and returns one line per dump.
A worker that dies takes no dump with it: the scheduler gives its tasks to
another worker, and a share whose velto failed is retried. The lines are
written per share in the dumps' order, and `velto triage --group` groups
them once, printing what a local run prints.

The dumps and the programs must be at the same paths on every worker (a
shared file system), and each worker needs velto and this package.
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# velto triage's options that take a value, and its flags.
VALUE_OPTIONS = ("--elf-dir", "--elf", "--html", "--jobs", "--plugin")
FLAGS = ("--json",)
# How long one share may take on a worker.
SHARE_SECONDS = 3600


def split_arguments(args):
    """velto triage's arguments as (options, dumps); options as a list."""
    options, dumps = [], []
    i = 0
    while i < len(args):
        arg = args[i]
        name = arg.split("=", 1)[0]
        if name in VALUE_OPTIONS:
            if "=" in arg:
                options.append(arg)
            elif i + 1 < len(args):
                options += [arg, args[i + 1]]
                i += 1
            else:
                raise SystemExit("velto_dask: %s needs a value" % arg)
        elif arg in FLAGS:
            options.append(arg)
        elif arg in ("--group", "--no-group"):
            raise SystemExit("velto_dask: %s is velto_dask's own business" % arg)
        elif arg == "--":
            dumps += args[i + 1:]
            break
        elif arg.startswith("-") and arg != "-":
            raise SystemExit("velto_dask: unknown option %s of velto triage" % arg)
        else:
            dumps.append(arg)
        i += 1
    return options, dumps


def option_value(options, name):
    for i, arg in enumerate(options):
        if arg == name and i + 1 < len(options):
            return options[i + 1]
        if arg.startswith(name + "="):
            return arg.split("=", 1)[1]
    return None


def walk(folder):
    """The regular files under a folder, its subfolders too, in the order
    the file system lists them: as velto walks a folder."""
    with os.scandir(folder) as entries:
        for entry in entries:
            if entry.is_dir(follow_symlinks=False):
                yield from walk(entry.path)
            elif entry.is_file():
                yield entry.path


def iter_dumps(inputs):
    """Files as given, folders as the regular files under them, one at a
    time and as absolute paths, for the workers."""
    for item in inputs:
        if os.path.isdir(item):
            for path in walk(item):
                yield os.path.abspath(path)
        else:
            yield os.path.abspath(item)


def iter_shares(inputs, size):
    share = []
    for dump in iter_dumps(inputs):
        share.append(dump)
        if len(share) == size:
            yield share
            share = []
    if share:
        yield share


def worker_options(options):
    """The options a worker's velto needs: the programs and the plug-in, as
    absolute paths."""
    out = []
    for name in ("--elf-dir", "--elf", "--plugin"):
        value = option_value(options, name)
        if value is not None:
            out += [name, os.path.abspath(value)]
    return out


def run_share(velto, options, dumps):
    """On a worker: velto triage --no-group over one share; its lines."""
    res = subprocess.run([velto, "triage", "--no-group", "--jobs", "1"] + options + ["--"] + dumps,
                         stdin=subprocess.DEVNULL, capture_output=True, timeout=SHARE_SECONDS)
    lines = res.stdout.decode("utf-8", "replace").splitlines()
    if res.returncode != 0 or len(lines) != len(dumps):
        raise RuntimeError("velto triage on a share of %d dumps: exit status %d, %d lines: %s" %
                           (len(dumps), res.returncode, len(lines),
                            res.stderr.decode("utf-8", "replace").strip()))
    return lines


def find_velto(given):
    if given:
        return os.path.abspath(given) if os.path.sep in given else shutil.which(given) or given
    return shutil.which("velto") or "velto"


def triage(args):
    options, inputs = split_arguments(args.velto_args)
    if (option_value(options, "--elf-dir") is None) == (option_value(options, "--elf") is None):
        raise SystemExit("velto_dask: give the programs: --elf-dir DIR or --elf FILE")
    if not inputs:
        raise SystemExit("velto_dask: give the dumps (files or folders)")
    velto = find_velto(args.velto)
    for_workers = worker_options(options)

    from distributed import Client, as_completed  # Debian's python3-distributed

    try:
        client = Client(args.scheduler, timeout=args.connect_seconds)
    except (OSError, TimeoutError) as e:
        print("velto_dask: cannot reach the scheduler %s: %s" % (args.scheduler, e),
              file=sys.stderr)
        return 1
    with client, tempfile.TemporaryDirectory(prefix="velto_dask.") as scratch:
        workers = max(1, len(client.scheduler_info().get("workers", {})))
        # The dumps are walked twice (counted, then shared out) and never
        # held all at once; only a few shares are under way at a time.
        count = sum(1 for _ in iter_dumps(inputs))
        share = args.share or max(1, min(100, -(-count // (4 * workers))))
        shares = iter_shares(inputs, share)
        run = os.urandom(4).hex()
        futures, done = {}, {}
        pending = as_completed()

        def submit():
            part = next(shares, None)
            if part is None:
                return
            i = len(futures) + len(done)
            future = client.submit(run_share, velto, for_workers, part, retries=args.retries,
                                   pure=False, key="velto-triage-%s-%d" % (run, i))
            futures[future] = (i, part[0])
            pending.add(future)

        for _ in range(max(8, 4 * workers)):
            submit()
        for future in pending:
            i, first = futures.pop(future)
            try:
                lines = future.result()
            except Exception as e:  # a share that failed on every try: nothing is grouped
                print("velto_dask: share %d (%s, ...) failed: %s" % (i, first, e),
                      file=sys.stderr)
                client.cancel(list(futures))
                return 1
            path = os.path.join(scratch, "share%08d.jsonl" % i)
            with open(path, "w", encoding="utf-8") as out:
                out.write("".join(line + "\n" for line in lines))
            done[i] = path
            submit()

        # The lines in the dumps' order, grouped once by velto.
        group = [velto, "triage", "--group"]
        if "--json" in options:
            group.append("--json")
        html = option_value(options, "--html")
        if html is not None:
            group += ["--html", html]
        sys.stdout.flush()
        grouping = subprocess.Popen(group + ["-"], stdin=subprocess.PIPE)
        try:
            for i in range(len(done)):
                with open(done[i], "rb") as f:
                    shutil.copyfileobj(f, grouping.stdin)
                os.remove(done[i])
            grouping.stdin.close()
        except BrokenPipeError:
            pass
        return grouping.wait()


def main(argv):
    ap = argparse.ArgumentParser(prog="python3 -m velto_dask", allow_abbrev=False,
                                 description="velto triage on a Dask cluster")
    sub = ap.add_subparsers(dest="command", required=True)
    t = sub.add_parser("triage", allow_abbrev=False,
                       help="velto triage with the analysis on the cluster's workers")
    t.add_argument("--scheduler", required=True, help="the Dask scheduler, tcp://HOST:PORT")
    t.add_argument("--velto", help="the velto executable on the workers (default: velto on PATH)")
    t.add_argument("--share", type=int, default=0, help="dumps per task (default: automatic)")
    t.add_argument("--retries", type=int, default=3, help="retries of a share whose velto failed")
    t.add_argument("--connect-seconds", type=float, default=30.0)
    t.epilog = ("Then velto triage's own arguments: (--elf-dir DIR | --elf FILE) DUMP... "
                "[--json] [--html FILE] [--plugin FILE]")
    args, rest = ap.parse_known_args(argv)
    args.velto_args = rest
    return triage(args)
