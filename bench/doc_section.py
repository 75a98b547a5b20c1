# SPDX-License-Identifier: Apache-2.0
"""The sections of docs/performance.md as bench/report.py writes them."""
import functools


def section(title, needed=None, missing=""):
    """Makes body(results, out), which appends a section's lines to out, the
    writer of the whole section: its heading, then the body; without
    results (or, with needed, without a value under that key) the section
    says it was not measured, naming what was missing."""
    def wrap(body):
        @functools.wraps(body)
        def write(results):
            out = [title + "\n"]
            if results is None or (needed is not None and not results.get(needed)):
                out.append("Not measured in this run" + (f" ({missing})" if missing else "") +
                           ".\n")
                return out
            body(results, out)
            return out
        return write
    return wrap
