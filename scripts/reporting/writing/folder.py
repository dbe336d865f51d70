"""The report's folder: checked and locked before anything is built or run,
the new files written aside in it, and moved into place together only when
the whole set is written. A complete report is never replaced by an
incomplete one (of a run that failed or was stopped): that set is kept in a
folder of its own beside it."""

import contextlib
import errno
import fcntl
import os
import shutil
import signal
import time

from ..runs import toolchains
from ..errors import USAGE, ReportError

LOCK_NAME = ".tavik-report.lock"
STAGING_PREFIX = ".tavik-report-new-"
# Lies beside a report that is incomplete, which the next set may replace.
INCOMPLETE_MARK = ".tavik-report-incomplete"
ASIDE_PREFIX = "incomplete-"
# Lies in a staged set that could not be moved into place, which the next
# run's sweep of staging folders leaves where it is.
KEPT_MARK = ".tavik-report-kept"
# Every file a report can have; a name missing from a new set is removed, so
# that no file of an older report stays beside the new one.
REPORT_FILES = [
    "report.md",
    "loops.md",
    "results.csv",
    "results.json",
    "results.gbench.json",
    "report.png",
    "report.svg",
]


def report_files() -> list[str]:
    """REPORT_FILES and the build log of every toolchain of the table."""
    try:
        names = toolchains.names()
    except toolchains.ToolchainTableError:
        names = []
    return REPORT_FILES + [f"build-{name}.log" for name in names]


class FolderError(ReportError):
    """A report folder that cannot be used: nothing is run."""

    status = USAGE


class Folder:
    def __init__(self, path: str) -> None:
        self.path = os.path.abspath(path)
        self.lock: int | None = None
        self.staging = ""

    def __enter__(self) -> "Folder":
        try:
            os.makedirs(self.path, exist_ok=True)
            if not os.path.isdir(self.path):
                raise FolderError(f"{self.path} is not a folder")
            self.lock = os.open(
                os.path.join(self.path, LOCK_NAME),
                os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC,
                0o644,
            )
        except FileExistsError:
            raise FolderError(f"{self.path} is a file, not a folder") from None
        except NotADirectoryError:
            raise FolderError(f"{self.path} lies under a file, not in a folder") from None
        except OSError as error:
            raise FolderError(f"{self.path}: cannot write into it ({error.strerror})") from None
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError as error:
            os.close(self.lock)
            self.lock = None
            if error.errno in (errno.EWOULDBLOCK, errno.EAGAIN):
                raise FolderError(
                    f"another report is being written into {self.path}; wait for it to end"
                )
            raise FolderError(f"{self.path}: cannot lock it: {error.strerror}") from None
        # Only the holder of the lock gets here: what other staging folders
        # remain were left by runs that were killed.
        for name in os.listdir(self.path):
            staged = os.path.join(self.path, name)
            if name.startswith(STAGING_PREFIX) and not os.path.lexists(
                os.path.join(staged, KEPT_MARK)
            ):
                shutil.rmtree(staged, ignore_errors=True)
        try:
            # a set kept by an earlier run of the same process id may hold the name
            self.staging = self.unused(f"{STAGING_PREFIX}{os.getpid()}")
            os.mkdir(self.staging)
        except OSError as error:
            self.close()
            raise FolderError(f"{self.path}: cannot write into it ({error.strerror})") from None
        return self

    def file(self, name: str) -> str:
        return os.path.join(self.staging, name)

    def holds_complete_report(self) -> bool:
        return os.path.lexists(os.path.join(self.path, "report.md")) and not os.path.lexists(
            os.path.join(self.path, INCOMPLETE_MARK)
        )

    def commit(self, alone: list[str] | None = None, complete: bool = True) -> str:
        """Moves the staged set into place, without being interrupted
        half-way, and removes the files of the older set that it lacks; or
        moves only the files named in alone, leaving the rest. An incomplete
        set goes into a new folder of its own where a complete report lies.
        Returns the folder that holds the set. Where a move fails, what
        was not moved is kept in the staging folder."""
        names = alone or [name for name in report_files() if os.path.exists(self.file(name))]
        blocked = signal.pthread_sigmask(
            signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
        )
        try:
            if not alone and not complete and self.holds_complete_report():
                return self.set_aside()
            for name in names:
                os.replace(self.file(name), os.path.join(self.path, name))
            for name in [] if alone else report_files():
                if name not in names:
                    try:
                        os.remove(os.path.join(self.path, name))
                    except FileNotFoundError:
                        pass
            if not alone:
                mark = os.path.join(self.path, INCOMPLETE_MARK)
                if complete:
                    if os.path.lexists(mark):
                        os.remove(mark)
                else:
                    os.close(os.open(mark, os.O_WRONLY | os.O_CREAT | os.O_NOFOLLOW, 0o644))
            return self.path
        except OSError as error:
            raise self.keep(error) from None
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, blocked)

    def set_aside(self) -> str:
        aside = self.unused(ASIDE_PREFIX + time.strftime("%Y-%m-%d-%H%M%S"))
        os.rename(self.staging, aside)
        self.staging = ""
        return aside

    def unused(self, name: str) -> str:
        """The path of name in the folder, or of name-N where that is taken."""
        path, number = os.path.join(self.path, name), 1
        # Only the holder of the lock names folders here.
        while os.path.lexists(path):
            number += 1
            path = os.path.join(self.path, f"{name}-{number}")
        return path

    def keep(self, error: OSError) -> ReportError:
        """The failure of a commit, naming where the staged files are kept."""
        kept, self.staging = self.staging, ""
        # Where the mark cannot be made either, the set stays until the next
        # run's sweep.
        with contextlib.suppress(OSError):
            os.close(os.open(os.path.join(kept, KEPT_MARK), os.O_WRONLY | os.O_CREAT, 0o644))
        return ReportError(
            f"cannot move the new report into place in {self.path}"
            f" ({error.strerror or error}): the files not moved are kept in {kept}"
        )

    def close(self) -> None:
        if self.staging:
            shutil.rmtree(self.staging, ignore_errors=True)
            self.staging = ""
        if self.lock is not None:
            os.close(self.lock)
            self.lock = None

    def __exit__(self, *_: object) -> None:
        self.close()
