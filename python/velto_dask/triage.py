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

Nothing finished is lost and nothing waits for ever: the client says on
standard error how far the run has come, appends each finished share's
lines to a lines file as they arrive (velto triage --group groups what a
partial run left there), and a run in which no share finishes for
--progress-seconds, or whose scheduler goes away, ends with one sentence
saying which shares are outstanding, and exit status 1.
"""
import argparse
import logging
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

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
# How often progress is said at most, and the wait for it at most.
PROGRESS_EVERY = 2.0
QUIET_EVERY = 30.0
PROGRESS_SECONDS = 900.0
# The wait for the cluster is cut into pieces of this (to say progress).
WAIT_PIECE = 1.0
# A client that cannot reach its scheduler again for this long has lost it.
LOST_SECONDS = 10.0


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
    """Every entry under a folder, its subfolders walked in turn, in the
    order the file system lists them: as velto walks a folder. What is no
    dump (a FIFO, a link to nothing) and a subfolder that cannot be read
    come too, for velto's line to say what they are; the walk goes on."""
    try:
        entries = os.scandir(folder)
    except OSError:
        yield folder
        return
    with entries:
        for entry in entries:
            try:
                inner = entry.is_dir(follow_symlinks=False)
            except OSError:
                inner = False
            if inner:
                yield from walk(entry.path)
            else:
                yield entry.path


def iter_dumps(inputs):
    """Files as given, folders as what is under them (walk), one at a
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
    # Status 1 with a line for every dump: some were not usable (a folder
    # that cannot be read), which their lines say; nothing is lost.
    if res.returncode not in (0, 1) or len(lines) != len(dumps):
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

    from distributed import Client, wait  # Debian's python3-distributed
    ship_by_value()

    # The cluster's own logging would print tracebacks for a lost
    # scheduler; what went wrong is said here, in one sentence.
    for name in ["distributed"] + list(logging.root.manager.loggerDict):
        if name.startswith("distributed"):
            logging.getLogger(name).setLevel(logging.CRITICAL + 1)
    try:
        client = Client(args.scheduler, timeout=args.connect_seconds)
    except (OSError, TimeoutError) as e:
        print("velto_dask: cannot reach the scheduler %s: %s" % (args.scheduler, e),
              file=sys.stderr)
        return 1
    scratch = tempfile.mkdtemp(prefix="velto_dask.")
    lines_path = os.path.abspath(args.lines) if args.lines else os.path.join(scratch, "lines.jsonl")
    status = 1
    try:
        try:
            status = run_cluster(args, client, wait, velto, for_workers, inputs, scratch,
                                 lines_path)
        except (KeyboardInterrupt, SystemExit):
            raise
        except BaseException as e:  # the cluster failed under the run
            print("velto_dask: the Dask cluster failed (%s); the lines of the shares that "
                  "finished are in %s" % (one_line(e), lines_path), file=sys.stderr)
            return 1
        if status is None:
            status = group(velto, for_grouping, scratch)
        return status
    finally:
        # The lines a failed run leaves are kept; the rest is scratch.
        for name in os.listdir(scratch):
            path = os.path.join(scratch, name)
            if path != lines_path or status == 0:
                os.remove(path)
        if not os.listdir(scratch):
            os.rmdir(scratch)
        if status == 0:
            client.close(timeout=2)
        else:
            # A cluster that failed is left as it is: its client's threads
            # would print their tracebacks on the way out, after the one
            # sentence that said what happened.
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status if isinstance(status, int) and status != 0 else 1)


def run_cluster(args, client, wait, velto, for_workers, inputs, scratch, lines_path):
    """The shares on the cluster; None when every one is done, else the
    exit status after the sentence that says why not."""
    workers = max(1, len(client.scheduler_info().get("workers", {})))
    # The dumps are walked twice (counted, then shared out) and never
    # held all at once; only a few shares are under way at a time.
    count = sum(1 for _ in iter_dumps(inputs))
    share = args.share or max(1, min(100, -(-count // (4 * workers))))
    total = -(-count // share)
    shares = iter_shares(inputs, share)
    run = os.urandom(4).hex()
    futures, done = {}, {}
    submitted = [0]

    def submit():
        part = next(shares, None)
        if part is None:
            return
        i = submitted[0]
        submitted[0] += 1
        future = client.submit(run_share, velto, for_workers, part, retries=args.retries,
                               pure=False, key="velto-triage-%s-%d" % (run, i))
        futures[future] = (i, part[0])

    def kept():
        if not done:
            return "no share had finished"
        return ("the lines of the %d finished shares are in %s (velto triage --group groups "
                "them)" % (len(done), lines_path))

    def outstanding():
        names = ["%d (%s, ...)" % futures[f] for f in sorted(futures, key=lambda f: futures[f])]
        more = "" if len(names) <= 5 else " and %d more" % (len(names) - 5)
        return ", ".join(names[:5]) + more

    print("velto_dask: %d dumps in %d shares on %d workers; finished lines go to %s" %
          (count, total, workers, lines_path), file=sys.stderr)
    with open(lines_path, "w", encoding="utf-8") as lines_file:
        for _ in range(max(8, 4 * workers)):
            submit()
        progress_at = said_at = time.monotonic()
        said = 0
        connecting_since = None
        while futures:
            try:
                finished, _ = wait(list(futures), timeout=WAIT_PIECE,
                                   return_when="FIRST_COMPLETED")
            except Exception:  # the piece of the wait ran out (its TimeoutError)
                finished = ()
            now = time.monotonic()
            if client.status == "connecting":
                connecting_since = connecting_since or now
            else:
                connecting_since = None
            lost = connecting_since is not None and now - connecting_since >= min(
                LOST_SECONDS, args.progress_seconds)
            if lost or client.status not in ("running", "connecting"):
                print("velto_dask: lost the scheduler %s after %d of %d shares; shares %s are "
                      "outstanding; %s" % (args.scheduler, len(done), total, outstanding(),
                                            kept()), file=sys.stderr)
                return 1
            if not finished and now - progress_at >= args.progress_seconds:
                print("velto_dask: no share finished in %g s (workers stopped, gone or too "
                      "slow); %d of %d shares done, shares %s are outstanding; %s" %
                      (args.progress_seconds, len(done), total, outstanding(), kept()),
                      file=sys.stderr)
                return 1
            for future in finished:
                i, first = futures.pop(future)
                try:
                    lines = future.result()
                except (KeyboardInterrupt, SystemExit):
                    raise
                except BaseException as e:  # failed on every try, or the cluster is gone
                    hint = ""
                    if isinstance(e, ImportError):
                        hint = (" (the workers cannot import it: start them with PYTHONPATH set "
                                "to the folder that holds velto_dask, e.g. PYTHONPATH=python in a "
                                "source tree)")
                    client.cancel(list(futures))
                    print("velto_dask: share %d (%s, ...) failed: %s%s; %s" %
                          (i, first, one_line(e), hint, kept()), file=sys.stderr)
                    return 1
                text = "".join(line + "\n" for line in lines)
                lines_file.write(text)
                lines_file.flush()
                path = os.path.join(scratch, "share%08d.jsonl" % i)
                with open(path, "w", encoding="utf-8") as out:
                    out.write(text)
                done[i] = path
                progress_at = now
                submit()
            # Said when it has changed (a few times a second at most), and
            # now and then while it has not.
            if (len(done) != said and now - said_at >= PROGRESS_EVERY) or not futures or \
                    now - said_at >= QUIET_EVERY:
                print("velto_dask: %d of %d shares done" % (len(done), total), file=sys.stderr)
                said, said_at = len(done), now
    return None


def one_line(error):
    text = str(error).strip().splitlines()
    return "%s%s" % (type(error).__name__, (": " + text[0]) if text else "")


def group(velto, for_grouping, scratch):
    """The lines in the dumps' order, grouped once by velto."""
    sys.stdout.flush()
    shares = sorted(name for name in os.listdir(scratch) if name.startswith("share"))
    grouping = subprocess.Popen([velto, "triage", "--group"] + for_grouping + ["-"],
                                stdin=subprocess.PIPE)
    try:
        for name in shares:
            with open(os.path.join(scratch, name), "rb") as f:
                shutil.copyfileobj(f, grouping.stdin)
        grouping.stdin.close()
    except BrokenPipeError:
        pass
    return grouping.wait()


def seconds(text):
    """A positive, finite number of seconds (NaN and inf are refused)."""
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("%r is not a number" % text)
    if not math.isfinite(value) or value <= 0:
        raise argparse.ArgumentTypeError("%r is not a positive finite number of seconds" % text)
    return value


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
    t.add_argument("--connect-seconds", type=seconds, default=30.0)
    t.add_argument("--progress-seconds", type=seconds, default=PROGRESS_SECONDS,
                   help="end the run when no share finishes for this long (default %g)"
                   % PROGRESS_SECONDS)
    t.add_argument("--lines", metavar="FILE",
                   help="write each finished share's lines to FILE as they arrive (default: a "
                   "file of its own, named on standard error and kept when the run fails)")
    t.epilog = ("Then velto triage's own arguments, passed through (velto triage --help): "
                "(--elf-dir DIR | --elf FILE) DUMP... and its options")
    args, rest = ap.parse_known_args(argv)
    args.velto_args = rest
    return triage(args)
