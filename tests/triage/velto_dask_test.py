#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""velto_dask's reading of velto triage's arguments, with the options the
built velto's --help gives: the dumps told from the options' values, every
option passed through to the run that takes it, and the arguments it cannot
pass refused before a cluster is asked for.
  velto_dask_test.py --velto VELTO"""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
from velto_dask import triage  # noqa: E402

VELTO = "velto"


class Arguments(unittest.TestCase):
    known = {}

    @classmethod
    def setUpClass(cls):
        cls.known = triage.triage_options(VELTO)

    def test_the_help_names_every_option_and_what_takes_a_value(self):
        for name, kind in {"--elf-dir": "DIR", "--elf": "FILE", "--html": "FILE",
                           "--plugin": "FILE", "--json": None, "--no-group": None,
                           "--group": None}.items():
            self.assertIn(name, self.known)
            self.assertEqual(self.known[name], kind, name)
        self.assertIsNotNone(self.known["--jobs"])

    def test_dumps_and_options(self):
        cases = [
            # the recipe of docs/triage.md
            ("--elf-dir /shared/builds /shared/dumps --json --html groups.html",
             [("--elf-dir", "/shared/builds"), ("--json", None), ("--html", "groups.html")],
             ["/shared/dumps"]),
            ("--elf=fw.elf a.core - --jobs 3 -- --odd.core",
             [("--elf", "fw.elf"), ("--jobs", "3")], ["a.core", "-", "--odd.core"]),
        ]
        for args, options, dumps in cases:
            self.assertEqual(triage.split_arguments(args.split(), self.known), (options, dumps),
                             args)

    def test_what_cannot_be_passed_is_refused(self):
        for args, words in [("--elf fw.elf --colour a.core", "no option --colour"),
                            ("--elf fw.elf --group a.core", "own business"),
                            ("--elf fw.elf --json=1 a.core", "takes no value"),
                            ("a.core --elf", "needs a value")]:
            with self.assertRaises(SystemExit) as raised:
                triage.split_arguments(args.split(), self.known)
            self.assertIn(words, str(raised.exception), args)

    def test_each_run_gets_its_options(self):
        known = dict(self.known, **{"--later": "N"})  # an option of a later velto
        options, _ = triage.split_arguments(
            "--elf-dir builds --plugin lib/p.so --json --html g.html --jobs 8 --later 2 d".split(),
            known)
        workers = triage.arguments(options, triage.GROUPING_ONLY + triage.OWN, known)
        grouping = triage.arguments(options, triage.WORKERS_ONLY + triage.OWN, known)
        self.assertEqual(workers, ["--elf-dir", os.path.abspath("builds"), "--plugin",
                                   os.path.abspath("lib/p.so"), "--json", "--later", "2"])
        self.assertEqual(grouping, ["--plugin", os.path.abspath("lib/p.so"), "--json", "--html",
                                    os.path.abspath("g.html"), "--later", "2"])


if __name__ == "__main__":
    if len(sys.argv) > 2 and sys.argv[1] == "--velto":
        VELTO = sys.argv[2]
        del sys.argv[1:3]
    unittest.main()
