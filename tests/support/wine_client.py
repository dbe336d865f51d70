"""Wine's own client failures. A Wine program whose client loses its server
("wine client error:0: recvmsg: Connection reset by peer") ends with status
1 before the program has run, its output empty; a test that runs many
programs in one prefix now and then met one, or one with no output on
either stream at all, and would take it for the program's own result. Such
a run is run once more: the programs under test never end with status 1
silently, and never start a line of standard error like Wine's client."""

import re

CLIENT_FAILED = re.compile(rb"(?m)^wine client error:")


def failed(status: int, output: bytes | str, errors: bytes | str) -> bool:
    """Whether a run's status and output say that Wine's client failed."""
    if isinstance(errors, str):
        errors = errors.encode()
    return bool(CLIENT_FAILED.search(errors)) or (status == 1 and not output and not errors)
