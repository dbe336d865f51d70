"""Reading a file that may be hostile: only a regular file, never waiting on
a FIFO or a device, and never more than a bound."""

import os
import stat

from ..errors import ReportError


class Unreadable(ReportError):
    """What keeps a file from being read, worded to follow its path."""


def read_regular(path: str, limit: int) -> bytes:
    """The bytes of the regular file at path, of at most limit bytes."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise Unreadable(f"cannot be opened ({error.strerror})") from None
    with os.fdopen(descriptor, "rb") as source:
        if not stat.S_ISREG(os.fstat(source.fileno()).st_mode):
            raise Unreadable("is not a regular file")
        data = source.read(limit + 1)
    if len(data) > limit:
        raise Unreadable(f"is larger than {limit} bytes")
    return data
