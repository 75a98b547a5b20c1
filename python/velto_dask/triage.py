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
shared file system), and each worker needs velto; this module goes to the
workers with the tasks (by value), so they need not import it.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

# velto triage's options are passed through as given; which there are, and
# which take a value, velto triage's --help says. What velto_dask knows is
# how its two runs share them out: the programs go to the workers (the
# grouping takes lines only), the page to the grouping (the workers write
# lines only), and the workers run one velto process each (--jobs 1 in place
# of the user's --jobs); every other option goes to both.
WORKERS_ONLY = ("--elf-dir", "--elf")
GROUPING_ONLY = ("--html",)
OWN = ("--jobs",)
RESERVED = ("--group", "--no-group")
# How long one share may take on a worker, and velto's --help.
SHARE_SECONDS = 3600
HELP_SECONDS = 60


def parse_help(text):
    """The options of a velto --help text as {name: type name}, the type
    name None for a flag: the lines of its "Options:" section that start
    with an option (two spaces in), "--elf FILE Excludes: --elf-dir" taking
    a value (FILE) and "--json" none."""
    options, section = {}, None
    for line in text.splitlines():
        if line and not line.startswith(" "):
            section = line.strip()
            continue
        if section != "Options:" or not line.startswith("  -") or line.startswith("   "):
            continue
        words = re.split(r"\s{2,}", line.strip(), maxsplit=1)[0].split()
        kind = words[1] if len(words) > 1 else None
        if kind is not None and (kind.endswith(":") or kind == "REQUIRED" or kind[0] == "["):
            kind = None  # CLI11's notes on a flag, not a type name
        for name in words[0].split(","):
            options[name] = kind
    return options


def triage_options(velto):
    """velto triage's options, from its --help."""
    try:
        res = subprocess.run([velto, "triage", "--help"], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=HELP_SECONDS)
    except (OSError, subprocess.TimeoutExpired) as e:
        raise SystemExit("velto_dask: cannot run %s triage --help: %s" % (velto, e))
    options = parse_help(res.stdout)
    if res.returncode != 0 or not options:
        raise SystemExit("velto_dask: %s triage --help gave no options (exit status %d): %s" %
                         (velto, res.returncode, res.stderr.strip()))
    return options


def split_arguments(args, known):
    """velto triage's arguments as (options, dumps), the options as
    [(name, value)] (value None for a flag), by the options known of velto
    triage ({name: type name}, as triage_options gives them)."""
    options, dumps = [], []
    i = 0
    while i < len(args):
        arg = args[i]
        name = arg.split("=", 1)[0]
        if arg == "--":
            dumps += args[i + 1:]
            break
        if not arg.startswith("-") or arg == "-":
            dumps.append(arg)
        elif name in RESERVED:
            raise SystemExit("velto_dask: %s is velto_dask's own business" % arg)
        elif name not in known:
            raise SystemExit("velto_dask: velto triage has no option %s (velto triage --help)"
                             % name)
        elif known[name] is None:
            if "=" in arg:
                raise SystemExit("velto_dask: %s takes no value" % name)
            options.append((name, None))
        elif "=" in arg:
            options.append((name, arg.split("=", 1)[1]))
        elif i + 1 < len(args):
            options.append((name, args[i + 1]))
            i += 1
        else:
            raise SystemExit("velto_dask: %s needs a value" % arg)
        i += 1
    return options, dumps


def option_value(options, name):
    return next((value for n, value in options if n == name), None)


def arguments(options, leave_out, known):
    """Options as arguments, less those named in leave_out; the values of
    file and folder options (type FILE or DIR) as absolute paths, for the
    workers."""
    out = []
    for name, value in options:
        if name in leave_out:
            continue
        out.append(name)
        if value is not None:
            path = (known.get(name) or "").split(":")[0] in ("FILE", "DIR")
            out.append(os.path.abspath(value) if path else value)
    return out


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


def run_share(velto, options, dumps):
    """On a worker: velto triage --no-group over one share; its lines."""
    try:
        res = subprocess.run([velto, "triage", "--no-group", "--jobs", "1"] + options + ["--"] +
                             dumps, stdin=subprocess.DEVNULL, capture_output=True,
                             timeout=SHARE_SECONDS)
    except OSError as e:
        raise RuntimeError("a worker cannot run %s (%s): give velto's path on the workers with "
                           "--velto PATH, the same on every worker, or put velto on their PATH" %
                           (velto, e.strerror or e)) from None
    lines = res.stdout.decode("utf-8", "replace").splitlines()
    if res.returncode != 0 or len(lines) != len(dumps):
        raise RuntimeError("velto triage on a share of %d dumps: exit status %d, %d lines: %s" %
                           (len(dumps), res.returncode, len(lines),
                            res.stderr.decode("utf-8", "replace").strip()))
    return lines


def find_velto(given):
    """The velto to run, here and on the workers: --velto PATH (made
    absolute, for the workers), else velto on the PATH."""
    if given:
        found = os.path.abspath(given) if os.path.sep in given else shutil.which(given)
        if not found or not os.access(found, os.X_OK):
            raise SystemExit("velto_dask: --velto %s: no such executable (give the path of velto, "
                             "e.g. --velto build/linux/cli/velto in a source tree)" % given)
        return found
    found = shutil.which("velto")
    if not found:
        raise SystemExit("velto_dask: no velto on the PATH: give its path with --velto PATH "
                         "(in a source tree, e.g. --velto build/linux/cli/velto)")
    return found


def ship_by_value():
    """This module goes to the workers inside the tasks, so that a worker
    without velto_dask on its Python path (a source tree's local cluster)
    runs them all the same."""
    import cloudpickle
    if hasattr(cloudpickle, "register_pickle_by_value"):
        cloudpickle.register_pickle_by_value(sys.modules[__name__])


def triage(args):
    velto = find_velto(args.velto)
    known = triage_options(velto)
    options, inputs = split_arguments(args.velto_args, known)
    if (option_value(options, "--elf-dir") is None) == (option_value(options, "--elf") is None):
        raise SystemExit("velto_dask: give the programs: --elf-dir DIR or --elf FILE")
    if not inputs:
        raise SystemExit("velto_dask: give the dumps (files or folders)")
    for_workers = arguments(options, GROUPING_ONLY + OWN, known)
    for_grouping = arguments(options, WORKERS_ONLY + OWN, known)

    from distributed import Client, as_completed  # Debian's python3-distributed
    ship_by_value()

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
                hint = ""
                if isinstance(e, ImportError):
                    hint = (" (the workers cannot import it: start them with PYTHONPATH set to the "
                            "folder that holds velto_dask, e.g. PYTHONPATH=python in a source tree)")
                print("velto_dask: share %d (%s, ...) failed: %s%s" % (i, first, e, hint),
                      file=sys.stderr)
                client.cancel(list(futures))
                return 1
            path = os.path.join(scratch, "share%08d.jsonl" % i)
            with open(path, "w", encoding="utf-8") as out:
                out.write("".join(line + "\n" for line in lines))
            done[i] = path
            submit()

        # The lines in the dumps' order, grouped once by velto.
        sys.stdout.flush()
        grouping = subprocess.Popen([velto, "triage", "--group"] + for_grouping + ["-"],
                                    stdin=subprocess.PIPE)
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
    t.add_argument("--velto", help="the velto executable, here and on the workers (default: velto "
                   "on the PATH; in a source tree build/linux/cli/velto)")
    t.add_argument("--share", type=int, default=0, help="dumps per task (default: automatic)")
    t.add_argument("--retries", type=int, default=3, help="retries of a share whose velto failed")
    t.add_argument("--connect-seconds", type=float, default=30.0)
    t.epilog = ("Then velto triage's own arguments, passed through (velto triage --help): "
                "(--elf-dir DIR | --elf FILE) DUMP... and its options")
    args, rest = ap.parse_known_args(argv)
    args.velto_args = rest
    return triage(args)
