#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""The Python tools' names of the VELTO note (firmware/tools/corefile.py)
are those of the header the capture module and velto are built with
(firmware/capture/velto_note_ids.h): every id, architecture and flag of the
header is in corefile.py under its name and value, and corefile.py has none
that the header lacks."""
import os
import re
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
sys.path.insert(0, os.path.join(ROOT, "firmware", "tools"))
import corefile  # noqa: E402

HEADER = os.path.join(ROOT, "firmware", "capture", "velto_note_ids.h")
DEFINE = re.compile(r"^#define[ \t]+(VELTO_NOTE_\w+)[ \t]+(\S+)", re.M)


def header_constants(path):
    """{name: value} of the header's #defines that have a value: a text or
    a plain integer (what assembly takes as well as C)."""
    text = open(path, encoding="utf-8").read()
    out = {}
    for name, value in DEFINE.findall(text):
        if value.startswith('"'):
            out[name] = value.strip('"')
        elif re.fullmatch(r"0x[0-9A-Fa-f]+|[0-9]+", value):
            out[name] = int(value, 0)
        else:
            raise SystemExit("%s: %s is %s, not a plain integer" % (path, name, value))
    return out


def group(constants, prefix):
    """The constants PREFIX<NAME> as {name in lower case: value}."""
    return {name[len(prefix):].lower(): value for name, value in constants.items()
            if name.startswith(prefix)}


class NoteIds(unittest.TestCase):
    constants = header_constants(HEADER)

    def test_ids(self):
        ids = group(self.constants, "VELTO_NOTE_ID_")
        self.assertTrue(ids, "no VELTO_NOTE_ID_ constants in the header")
        self.assertEqual(len(set(ids.values())), len(ids), "two ids of one value: %s" % ids)
        self.assertEqual({name: value for value, name in corefile.FIELDS.items()}, ids)

    def test_architectures(self):
        self.assertEqual(corefile.ARCH_IDS, group(self.constants, "VELTO_NOTE_ARCH_"))

    def test_flags(self):
        python = {name[len("FLAG_"):].lower(): getattr(corefile, name)
                  for name in dir(corefile) if name.startswith("FLAG_")}
        self.assertEqual(python, group(self.constants, "VELTO_NOTE_FLAG_"))

    def test_note(self):
        self.assertEqual(self.constants["VELTO_NOTE_OWNER"], "VELTO")
        self.assertEqual(self.constants["VELTO_NOTE_TYPE_FAULT"], corefile.NT_VELTO_FAULT)
        self.assertEqual(self.constants["VELTO_NOTE_FAULT_VERSION"],
                         corefile.VELTO_FAULT_VERSION)


if __name__ == "__main__":
    unittest.main()
