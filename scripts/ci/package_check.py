#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Checks of an unpacked package (or an installed prefix) that the package
stage runs:

  package_check.py links ROOT DOCDIR
      every relative link of every Markdown file under ROOT/DOCDIR names a
      file that is installed (its #anchor aside)
  package_check.py firmware-sources ROOT SOURCES SRCDIR OBJDUMP ELF...
      every source file that the debug information of the firmware ELFs
      names is installed: either under SRCDIR (where the firmware build maps
      the folder SOURCES, firmware/ of the source tree, to) and present
      there in ROOT, or, while the build does not map them yet, under
      SOURCES with its counterpart under ROOT/SRCDIR. A relative name (one
      that a debugger would resolve against the build folder) is a fault;
      toolchain headers (outside SOURCES and SRCDIR) are not the package's
      business.
  package_check.py qemu-recipes ROOT FILE...
      every qemu-system-arm command in the Markdown FILEs keeps QEMU off the
      terminal (-nographic -monitor none -serial none) and gives versatilepb
      its silent audio backend; each one that boots firmware of the package
      (/usr/share/velto/firmware/...) is run from ROOT for a second, halted
      at reset, and must print nothing; one with semihosting (the crash
      capture's, which writes a core and ends QEMU) runs to its end in a
      folder of its own, within 20 s, and must end with status 0, printing
      nothing
Prints one line per fault and exits 1 if there is any.
"""
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time

LINK = re.compile(r"\]\(([^)\s]+)\)")
# objdump's prefix of a name kept in .debug_line_str
INDIRECT = re.compile(r"\(indirect line string, offset: 0x[0-9a-f]+\): ")


def check_links(root, docdir):
    faults = []
    base = os.path.join(root, docdir.lstrip("/"))
    for folder, _, files in os.walk(base):
        for name in files:
            if not name.endswith(".md"):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for target in LINK.findall(text):
                if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                    continue  # a web address or an anchor in the same file
                file = target.split("#", 1)[0]
                if not os.path.exists(os.path.join(folder, file)):
                    faults.append("%s links to %s, which is not installed"
                                  % (os.path.relpath(path, root), target))
    return faults


def debug_sources(objdump, elf):
    """The source files the line tables of ELF name, as absolute paths."""
    out = subprocess.run([objdump, "--dwarf=rawline", elf], check=True,
                         capture_output=True, text=True).stdout
    files = set()
    dirs = {}
    section = None
    columns = 0
    for line in INDIRECT.sub("", out).splitlines():
        if "The Directory Table" in line:
            section, dirs = "dirs", {}
        elif "The File Name Table" in line:
            section = "files"
        elif not line.strip():
            section = None if section == "files" else section
        elif section == "files" and line.split()[0] == "Entry":
            columns = len(line.split())  # Entry Dir [Time Size] Name
        else:
            fields = line.split(None, max(columns - 1, 1))
            if section == "dirs" and fields[0].isdigit():
                dirs[int(fields[0])] = line.split(None, 1)[1].strip()
            elif section == "files" and fields[0].isdigit() and len(fields) == columns:
                folder = dirs.get(int(fields[1]), "")
                files.add(os.path.normpath(os.path.join(folder, fields[-1].strip())))
    return files


def check_firmware_sources(root, sources, srcdir, objdump, elfs):
    faults = []
    sources = os.path.normpath(os.path.abspath(sources))
    srcdir = os.path.normpath(srcdir)
    unmapped = mapped = 0
    for elf in elfs:
        for path in sorted(debug_sources(objdump, elf)):
            if not os.path.isabs(path):
                # resolved against the folder the firmware was compiled in
                faults.append("%s: debug information names %s relative to the build folder"
                              % (os.path.basename(elf), path))
                continue
            if path.startswith(srcdir + os.sep):
                mapped += 1
                installed = os.path.join(root, path.lstrip("/"))
            elif path.startswith(sources + os.sep):
                unmapped += 1
                installed = os.path.join(root, srcdir.lstrip("/"),
                                         os.path.relpath(path, sources))
            else:
                continue
            if not os.path.isfile(installed):
                faults.append("%s: debug information names %s, which the package lacks"
                              % (os.path.basename(elf), path))
    if mapped and unmapped:
        faults.append("the firmware's debug information names %d source files under %s "
                      "and %d still under the build machine's %s"
                      % (mapped, srcdir, unmapped, sources))
    elif unmapped:
        print("package_check: the firmware's debug information names the build machine's "
              "%s (not yet mapped to %s); its files are shipped there" % (sources, srcdir))
    return faults


QUIET = ["-nographic", "-monitor", "none", "-serial", "none"]
SILENT_AUDIO = ["-audiodev", "none,id=snd", "-global", "pl041.audiodev=snd"]
FIRMWARE = "/usr/share/velto/firmware/"


def qemu_recipes(path):
    """The qemu-system-arm commands of a Markdown file's indented blocks,
    continuation lines joined, as argument lists."""
    commands = []
    lines = open(path, encoding="utf-8").read().splitlines()
    i = 0
    while i < len(lines):
        line = lines[i].strip()
        if lines[i].startswith("    ") and line.startswith("qemu-system-arm "):
            while line.endswith("\\") and i + 1 < len(lines):
                i += 1
                line = line[:-1] + " " + lines[i].strip()
            words = shlex.split(line.rstrip("&"))
            commands.append(words)
        i += 1
    return commands


def contains(words, part):
    return any(words[i:i + len(part)] == part for i in range(len(words)))


def check_qemu_recipes(root, files):
    faults = []
    for path in files:
        for words in qemu_recipes(path):
            shown = "%s: %s" % (path, " ".join(words))
            if not contains(words, QUIET):
                faults.append("%s: lacks %s" % (shown, " ".join(QUIET)))
            if "versatilepb" in words and not contains(words, SILENT_AUDIO):
                faults.append("%s: lacks %s" % (shown, " ".join(SILENT_AUDIO)))
            kernel = words[words.index("-kernel") + 1] if "-kernel" in words else ""
            if not kernel.startswith(FIRMWARE):
                continue
            # Run it from ROOT, halted at reset and without its gdbstub; a
            # program that ends the run itself (semihosting) to its end.
            ends = "-semihosting-config" in words
            run, skip = [], False
            for word in words:
                if skip:
                    skip = False
                elif word == "-gdb":
                    skip = True
                else:
                    run.append(os.path.join(root, word.lstrip("/")) if word == kernel else word)
            if ends:
                with tempfile.TemporaryDirectory() as folder:
                    try:
                        res = subprocess.run(run, cwd=folder, stdin=subprocess.DEVNULL,
                                             capture_output=True, text=True, timeout=20)
                        status, printed = res.returncode, (res.stdout + res.stderr).strip()
                    except subprocess.TimeoutExpired:
                        status, printed = None, "still running after 20 s"
                if status != 0 or printed:
                    faults.append("%s: QEMU ended with status %s: %s" % (shown, status, printed))
                continue
            qemu = subprocess.Popen(run, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.STDOUT, text=True)
            time.sleep(1)
            ended = qemu.poll() is not None
            qemu.kill()
            printed = [l for l in qemu.communicate()[0].splitlines()
                       if "terminating on signal" not in l]
            if ended or printed:
                faults.append("%s: QEMU %s: %s" % (shown, "ended" if ended else "printed",
                                                   " | ".join(printed[:3])))
    return faults


def main(argv):
    if len(argv) == 4 and argv[1] == "links":
        faults = check_links(argv[2], argv[3])
    elif len(argv) >= 7 and argv[1] == "firmware-sources":
        faults = check_firmware_sources(argv[2], argv[3], argv[4], argv[5], argv[6:])
    elif len(argv) >= 4 and argv[1] == "qemu-recipes":
        faults = check_qemu_recipes(argv[2], argv[3:])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for fault in faults:
        print("package_check: " + fault, file=sys.stderr)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
