# SPDX-License-Identifier: Apache-2.0
# Shared by the scripts that run inside gdb-multiarch (batch mode) for the
# end-to-end tests: failures printed as "E2E-FAIL: ..." and counted, and a
# bounded run of the target, and the end line the runners look for.
import threading

import gdb

failures = []


def fail(message):
    failures.append(message)
    print("E2E-FAIL: " + message)


def run_for(seconds):
    """Lets the target run, then interrupts it (batch gdb needs the timer);
    a stop before that (a breakpoint) ends the wait."""
    timer = threading.Timer(seconds, lambda: gdb.post_event(lambda: gdb.execute("interrupt")))
    timer.start()
    gdb.execute("continue")
    timer.cancel()
    timer.join()


def run_main(main):
    """Runs main, which prints its checks; any gdb error is a failure of the
    test, not a hang. Ends with "E2E-DONE N failures"."""
    try:
        main()
    except Exception as e:
        fail("exception: %s" % e)
    print("E2E-DONE %d failures" % len(failures))
