"""The CPU 0 lock that the report's runs and the tests' take in turns, across
test suites: every deliverable binds itself to CPU 0, so two runs at once slow
each other.
usage: with cpu0_lock.holding(): run the program

A test waits as long as a live process holds the lock, up to WAIT_SECONDS
counted from the test's start (TAVIK_CPU0_WAIT_SECONDS, which CTest's limit
for the test adds to that of its own work), then fails saying who holds it."""

import contextlib
import os
import sys
import time

from reporting.machine import lock

WAIT_SECONDS = float(os.environ.get("TAVIK_CPU0_WAIT_SECONDS") or 1800)
STARTED = time.monotonic()


def note(text):
    print("cpu0_lock: %s" % text, file=sys.stderr)


@contextlib.contextmanager
def holding():
    with contextlib.ExitStack() as stack:
        try:
            stack.enter_context(lock.holding(note, STARTED + WAIT_SECONDS))
        except lock.Taken as error:
            raise lock.Taken(
                "%s, the whole %.0f s that this test may wait for it: giving up"
                % (error, WAIT_SECONDS)
            ) from None
        yield
