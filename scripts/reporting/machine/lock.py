"""The lock that runs on CPU 0 take in turns, across programs: every
deliverable binds itself to CPU 0, so two runs at once, from a report or a
test suite, slow each other's figures. It is an flock on one file, held
through a descriptor that no child inherits (Wine's services would hold it
for as long as they live)."""

import contextlib
import fcntl
import os
import stat
import time
from collections.abc import Callable, Iterator

from ..errors import ReportError

LOCK_FILE = "/tmp/tavik-cpu0.lock"
# Names another lock file, for tests whose fake deliverables never run on CPU 0.
LOCK_VARIABLE = "TAVIK_CPU0_LOCK"
POLL_SECONDS = 0.1
LOCKS = "/proc/locks"


class Taken(ReportError):
    """CPU 0 stayed taken until the deadline."""


def lock_file() -> str:
    return os.environ.get(LOCK_VARIABLE) or LOCK_FILE


def open_lock_file(path: str) -> int:
    # Read-only is enough for flock and lets any user share the file;
    # O_NONBLOCK and O_NOFOLLOW so that a planted FIFO or link is not waited on.
    # An existing file is opened without O_CREAT, which the system refuses on
    # another user's file in /tmp.
    flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        return os.open(path, flags)
    except FileNotFoundError:
        return os.open(path, flags | os.O_CREAT, 0o644)


def holder(descriptor: int) -> str:
    """Who holds the lock on the open file, as /proc/locks and /proc show
    it: "pid N (name)"; "another process" where they do not say."""
    facts = os.fstat(descriptor)
    device = f"{os.major(facts.st_dev):02x}:{os.minor(facts.st_dev):02x}:{facts.st_ino}"
    try:
        with open(LOCKS) as locks:
            lines = locks.read(1 << 20).splitlines()
        # "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"
        pid = next(f[4] for f in (line.split() for line in lines) if len(f) > 5 and f[5] == device)
        with open(f"/proc/{pid}/comm") as comm:
            return f"pid {pid} ({comm.read(64).strip()})"
    except (OSError, StopIteration):
        return "another process"


@contextlib.contextmanager
def holding(
    on_wait: Callable[[str], None] = lambda line: None, deadline: float | None = None
) -> Iterator[None]:
    """Holds the lock for the block. While a live process holds it, waits:
    without deadline as long as that takes, else until the time.monotonic()
    deadline, when Taken says who holds it. on_wait gets a line when the
    wait begins and one with how long it took; where the lock cannot be
    used, a line that says why, and the block runs without it."""
    path = lock_file()
    try:
        descriptor = open_lock_file(path)
    except OSError as error:
        on_wait(f"cannot open {path} ({error.strerror}): running without the CPU 0 lock")
        yield
        return
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            on_wait(f"{path} is not a regular file: running without the CPU 0 lock")
            yield
            return
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            began = time.monotonic()
            on_wait(f"CPU 0 is taken by {holder(descriptor)}: waiting for it")
            wait_for(descriptor, deadline, began)
            on_wait(f"waited {time.monotonic() - began:.1f} s for CPU 0")
        yield
    finally:
        os.close(descriptor)


def wait_for(descriptor: int, deadline: float | None, began: float) -> None:
    if deadline is None:
        fcntl.flock(descriptor, fcntl.LOCK_EX)
        return
    while True:
        try:
            fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
            return
        except BlockingIOError:
            if time.monotonic() >= deadline:
                raise Taken(
                    f"CPU 0 is still taken by {holder(descriptor)} after"
                    f" {time.monotonic() - began:.0f} s of waiting"
                ) from None
            time.sleep(POLL_SECONDS)
