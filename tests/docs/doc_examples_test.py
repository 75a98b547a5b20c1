# SPDX-License-Identifier: Apache-2.0
"""scripts/doc_examples.py's matching on its own: a block against output
(elisions, masked values, a stale value and its rewrite), a gdb session's
commands without output, and the values quoted in prose."""
import argparse
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "scripts"))
import doc_examples as d  # noqa: E402

DEMO = """== cortex-m4f (cm4f-v42200): booting /usr/share/velto/firmware/cm4f-v42200.elf
== gdbstub on 127.0.0.1:41234; running for 1.0 s

   Name       Run Count  Priority  Status                    Timeout  Stack Info (Used / Size)  ID        Events  Stack Use
   Delay      1          150       Suspended, with Timeout   1000000  224 / 1024 @ 0x20001F28   20001BC0  0       21%
   WorkerA    80         100       Ready                     0        208 / 1024 @ 0x200016A8   20001334  0       20%
*  WorkerB    81         100       Executing                 0        72 / 1024 @ 0x20001B78    20001778  0       7%

Delay (id 0x20001BC0)
  r0    0x00000001
  r1    0x00000004
WorkerB (id 0x20001778), running
  r0    0x12345678""".split("\n")


class Matching(unittest.TestCase):
    def test_blocks_against_the_demos_output(self):
        header = DEMO[0]
        cases = [
            # (what, the block, differing doc lines, the block rewritten)
            ("a part of the output, elided", [
                "== gdbstub on 127.0.0.1:36011; running for 1.0 s", "...",
                "Delay (id 0x20001BC0)", "  ...", "WorkerA (id 0x20001334), running", "  ..."],
             [], None),
            ("the workers' turns and counters are masked, their ids are not", [
                DEMO[5].replace("80 ", "93 ").replace("Ready    ", "Executing").replace(
                    "   Worker", "*  Worker"),
                DEMO[6].replace("*  ", "   ").replace("20001778", "20001774")],
             ["20001774"], None),
            ("a stale id is found and rewritten, the line's text elided stays elided", [
                "Delay (id 0x200009A8)", "  r0    0x00000001", "  ..."],
             ["200009A8"], ["Delay (id 0x20001BC0)", "  r0    0x00000001", "  ..."]),
            ("a stale path within an elided line", [
                header.replace("booting", "booting ...").replace("cm4f-v42200.elf", "cm4f.elf")],
             ["cm4f.elf"], None),
        ]
        for what, block, stale, rewritten in cases:
            with self.subTest(what):
                differences, new_doc = d.compare(block, DEMO, d.mask_demo)
                self.assertEqual(len(differences), len(stale))
                for value in stale:
                    self.assertTrue(any(value in doc for doc, _ in differences), value)
                if rewritten is not None:
                    self.assertEqual(new_doc, rewritten)

    def test_a_line_without_counterpart_cannot_be_rewritten(self):
        differences, new_doc = d.compare(["...", "MboxGet (id 0x20002898)"], DEMO, d.mask_demo)
        self.assertEqual(len(differences), 1)
        self.assertIsNone(new_doc)

    def test_a_gdb_command_may_leave_its_output_out(self):
        transcript = ["(gdb) continue", "^C", "", "Thread 2 \"WorkerB\" received signal SIGINT.",
                      "(gdb) thread 3", "[Switching to thread 3 (Thread 536878016)]",
                      "(gdb) bt", "#0  Demo_Delay () at /x/app/tasks.c:118"]
        setup, session = d.split_session(["gdb-multiarch fw.elf", "", "(gdb) continue", "^C",
                                           "(gdb) thread 3", "(gdb) bt",
                                           "#0  Demo_Delay () at .../app/tasks.c:117"])
        self.assertEqual(setup, ["gdb-multiarch fw.elf", ""])
        differences, new_doc = d.compare(session, transcript, d.mask_common)
        self.assertEqual([doc for doc, _ in differences],
                         ["#0  Demo_Delay () at .../app/tasks.c:117"])
        self.assertEqual(new_doc[-1], "#0  Demo_Delay () at .../app/tasks.c:118")
        self.assertNotIn(d.UNSHOWN, new_doc)


class Facts(unittest.TestCase):
    FACTS = {"EventWait": {"id": "0x20002008", "tid": "536879112", "idl": "0x20002008"}}

    def test_quoted_values_are_checked_and_rewritten(self):
        text = "the `ID` column (`0x20000DF0` for\nEventWait), or in decimal (`536879112`)"
        problems, new_text = d.fill_facts(text, ["(`{EventWait.id}` for EventWait",
                                                 "(`{EventWait.tid}`)"], self.FACTS)
        self.assertEqual(problems, [("(`0x20000DF0` for\nEventWait", "(`0x20002008` for EventWait")])
        self.assertIn("(`0x20002008` for EventWait)", new_text)
        self.assertEqual(d.fill_facts(new_text, ["(`{EventWait.id}`"], self.FACTS)[0], [])

    def test_markers_one_after_another_head_the_same_paragraph(self):
        lines = ['<!-- facts cm4f-v42200: "a" -->', '<!-- facts cm0-v42200: "b" -->',
                 "the paragraph", "goes on", "", "the next one"]
        self.assertEqual(d.paragraph_after(lines, 0), (2, 4))
        self.assertEqual(d.paragraph_after(lines, 1), (2, 4))

    def test_a_value_the_text_no_longer_quotes_is_a_problem(self):
        problems, _ = d.fill_facts("no id here", ["task {EventWait.idl} is"], self.FACTS)
        self.assertEqual(problems, [(None, "task 0x20002008 is")])
        with self.assertRaises(d.MarkerError):
            d.fill_facts("x", ["{Nobody.id}"], self.FACTS)


class Unmarked(unittest.TestCase):
    def test_a_demo_value_outside_a_marked_example_fails(self):
        import tempfile
        page = ["Dump the RAM at 0x20000000 (`R0 = 0x20000d18` in a handler's printout).",
                "", "    #0  Demo_Delay () at .../app/tasks.c:118", "",
                "EventWait's id is `0x20002008`.", ""]
        with tempfile.NamedTemporaryFile("w", suffix=".md") as f:
            f.write("\n".join(page))
            f.flush()
            checker = d.Checker(argparse.Namespace(update=False))
            checker.check_file(f.name, "facts")
        self.assertEqual(checker.failures, 2)


if __name__ == "__main__":
    unittest.main()
