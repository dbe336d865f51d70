"""A lock that runs take in turns, across test suites: every deliverable binds
itself to CPU 0, so two runs at once, from this suite or another build's, slow
each other.
usage: with cpu0_lock.holding(): run the program"""

import contextlib
import fcntl
import os
import stat
import sys
import time

LOCK_FILE = "/tmp/tavik-cpu0.lock"
# Longer than any one run; beyond it the run goes ahead without the lock, slower
# but not wrong, as the tests that use it check output and not figures.
WAIT_SECONDS = 120
POLL_SECONDS = 0.2


def note(text):
    print("cpu0_lock: %s" % text, file=sys.stderr)


def open_lock_file():
    # Read-only is enough for flock and lets any user share the file;
    # O_NONBLOCK and O_NOFOLLOW so that a planted FIFO or link is not waited on.
    # An existing file is opened without O_CREAT, which the system refuses on
    # another user's file in /tmp.
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        return os.open(LOCK_FILE, flags)
    except FileNotFoundError:
        return os.open(LOCK_FILE, flags | os.O_CREAT, 0o644)


@contextlib.contextmanager
def holding():
    try:
        descriptor = open_lock_file()
    except OSError as error:
        note("cannot open %s (%s), running without it" % (LOCK_FILE, error.strerror))
        yield
        return
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            note("%s is not a regular file, running without it" % LOCK_FILE)
            yield
            return
        deadline = time.monotonic() + WAIT_SECONDS
        while True:
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                break
            except BlockingIOError:
                if time.monotonic() > deadline:
                    note("CPU 0 still taken after %d s, running alongside" % WAIT_SECONDS)
                    break
                time.sleep(POLL_SECONDS)
        yield
    finally:
        os.close(descriptor)
