# SPDX-License-Identifier: Apache-2.0
"""The head of a section of docs/performance.md as bench/report.py writes it."""


def section_start(title, results, needed=None, missing=""):
    """The section's heading and whether it has results to show: results were
    given and, with needed, hold a value under that key. Without them the
    section says so, naming what was missing."""
    out = [title + "\n"]
    measured = results is not None and (needed is None or bool(results.get(needed)))
    if not measured:
        out.append("Not measured in this run" + (f" ({missing})" if missing else "") + ".\n")
    return out, measured
