"""Runs of a deliverable that stop at the warm-up: the warm-up message is the
last line before the measurement, so a run that has printed it has shown
everything but its figures.
usage: with warmup.guarded(process, seconds):
           output, reached, stopped = warmup.read_to_the_warmup(process, marker)"""

import contextlib
import os
import select
import threading


@contextlib.contextmanager
def guarded(process, seconds):
    """Kills the process if it is still running after seconds, so that no
    read of its output or wait for its end can hang the test."""
    guard = threading.Timer(seconds, process.kill)
    guard.start()
    try:
        yield
    finally:
        guard.cancel()


def read_to_the_warmup(process, marker, stop=True):
    """The process's standard output (bytes), up to marker (the warm-up
    message with its line break) where it comes and stop asks to stop the
    process there, otherwise all of it; whether marker came while the process
    was still running with nothing more to read, as it does in the warm-up;
    and whether the process was stopped."""
    descriptor = process.stdout.fileno()
    received = b""
    while marker not in received:
        chunk = os.read(descriptor, 65536)
        if not chunk:
            break
        received += chunk
    readable, _, _ = select.select([descriptor], [], [], 0)
    reached = received.endswith(marker) and not readable and process.poll() is None
    if stop and marker in received:
        process.kill()
        return received, reached, True
    while True:
        chunk = os.read(descriptor, 65536)
        if not chunk:
            return received, reached, False
        received += chunk
