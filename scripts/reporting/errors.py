"""The report's own failure: what went wrong, in one line, and the exit
status the command ends with. Every failure that ends a command is one of
these, or of a class derived from it, and is turned into that line and
status in one place, where the command starts."""

FAILED = 1
USAGE = 2
REGRESSION = 3
INTERRUPTED = 130


class ReportError(Exception):
    """A failure that ends the command: its line, and its exit status."""

    status = FAILED

    def __init__(self, message: str, status: int | None = None) -> None:
        super().__init__(message)
        if status is not None:
            self.status = status


class Stopped(ReportError):
    """The run was interrupted, or its standard output was closed."""
