"""usage: folder_test.py

scripts/report on a fake build, on report folders it cannot use, which are
refused before anything runs, and on folders that hold a report: the old
set is replaced whole or not at all, and a complete report never by an
incomplete one, however many incomplete sets one second makes."""

import fcntl
import glob
import hashlib
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
from unittest import mock

from fake_builds import (
    AS_NOBODY,
    FILES,
    REPORT,
    FakeBuildCase,
    plan_output,
    printing_while_watched,
    private_cpu0_lock,
    read,
    replace,
    report_command,
    run_report,
    script,
    write_program,
)
from reporting.writing import folder
from reporting.reading import parse
from reporting.errors import ReportError

CPU0_LOCK = private_cpu0_lock()


class Folders(FakeBuildCase):
    """A report folder that cannot be used is refused before anything runs."""

    def test_bad_out_fails_at_once(self):
        a_file = os.path.join(self.folder.name, "a-file")
        open(a_file, "w").close()
        locked = os.path.join(self.folder.name, "locked")
        os.mkdir(locked)
        unwritable = os.path.join(self.folder.name, "unwritable")
        os.mkdir(unwritable, 0o555)
        cases = [
            ("at a file", a_file, f"{a_file} is a file, not a folder"),
            ("under a file", os.path.join(a_file, "report"), "lies under a file, not in a folder"),
            ("in /proc", "/proc/tavik-report", "/proc/tavik-report: cannot write into it"),
            ("/proc itself", "/proc", "/proc: cannot write into it"),
            (
                "an unwritable folder",
                os.path.join(unwritable, "report"),
                "cannot write into it (Permission denied)",
            ),
            ("a second run on the same folder", locked, "another report is being written into"),
        ]
        lock = os.open(os.path.join(locked, folder.LOCK_NAME), os.O_RDWR | os.O_CREAT)
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            for name, out, reason in cases:
                with self.subTest(name):
                    command = report_command(self.builds, out)
                    if name == "an unwritable folder" and os.geteuid() == 0:
                        # root writes anywhere; the case is a user's.
                        command = AS_NOBODY + command
                        if subprocess.run(AS_NOBODY + ["test", "-r", REPORT]).returncode != 0:
                            self.skipTest(f"the user nobody cannot read {REPORT}")
                    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertEqual(done.stdout, "")
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(reason, done.stderr)
                    self.assertFalse(os.path.exists(self.ran), "a deliverable ran")
        finally:
            os.close(lock)

    def test_an_old_report_is_replaced_whole_or_not_at_all(self):
        out = os.path.join(self.folder.name, "report")
        os.mkdir(out)
        for name in ["report.md", "report.png", "other.txt"]:
            with open(os.path.join(out, name), "w") as old:
                old.write("old")
        # A run that is interrupted before it measured anything leaves the
        # old report as it was.
        replace(
            os.path.join(self.builds, "gcc", "bin", "calibrate"),
            lambda p: write_program(p, "#!/bin/sh\nexec sleep 600\n"),
        )
        process = subprocess.Popen(
            report_command(self.builds, out),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        self.wait_for(process, "calibrating")
        second, _ = run_report(self.builds, out)
        self.assertEqual(second.returncode, 2, second.stdout + second.stderr)
        self.assertIn(f"another report is being written into {out}", second.stderr)
        process.send_signal(signal.SIGINT)
        _, errors = process.communicate(timeout=60)
        self.assertEqual(process.returncode, 130)
        self.assertIn("the old report is left as it was", errors)
        self.assertNotIn("Traceback", errors)
        self.assertEqual(
            sorted(os.listdir(out)),
            sorted(["report.md", "report.png", "other.txt", folder.LOCK_NAME]),
        )
        self.assertEqual(read(os.path.join(out, "report.md")), "old")

    def test_a_set_replaces_every_file_of_the_old_one(self):
        out = os.path.join(self.folder.name, "report")
        os.mkdir(out)
        for name in ["report.md", "report.png", "report.svg", "build-mingw.log"]:
            with open(os.path.join(out, name), "w") as old:
                old.write("old")
        # A set without the chart: matplotlib cannot be imported.
        hidden = os.path.join(self.folder.name, "hidden", "matplotlib")
        os.makedirs(hidden)
        with open(os.path.join(hidden, "__init__.py"), "w") as module:
            module.write("raise ImportError('hidden')\n")
        done = subprocess.run(
            report_command(self.builds, out),
            capture_output=True,
            text=True,
            stdin=subprocess.DEVNULL,
            timeout=120,
            env=dict(os.environ, PYTHONPATH=os.path.dirname(hidden)),
        )
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("no chart: matplotlib is not installed", done.stdout)
        self.assertEqual(sorted(os.listdir(out)), sorted(FILES + [folder.LOCK_NAME]))
        self.assertNotEqual(read(os.path.join(out, "report.md")), "old")

    def test_a_complete_report_is_never_replaced_by_an_incomplete_one(self):
        out = os.path.join(self.folder.name, "report")
        done, _ = run_report(self.builds, out)
        self.assertEqual(done.returncode, 0, done.stderr)

        def files():
            found = {}
            for name in os.listdir(out):
                if os.path.isfile(os.path.join(out, name)):
                    with open(os.path.join(out, name), "rb") as file:
                        found[name] = hashlib.sha256(file.read()).hexdigest()
            return found

        complete = files()
        failing = os.path.join(self.folder.name, "failing")
        shutil.copytree(self.builds, failing)
        for deliverable in parse.deliverables():
            write_program(os.path.join(failing, "gcc", "bin", deliverable), script("kill -SEGV $$"))
        hanging = os.path.join(self.folder.name, "hanging")
        shutil.copytree(self.builds, hanging)
        write_program(os.path.join(hanging, "gcc", "bin", "tavik-dyn"), script("exec sleep 600"))
        # name, builds, the signal sent once tavik's figures are in, what the set aside shows
        cases = [
            ("every deliverable fails", failing, None, "gcc tavik crashed (SIGSEGV)"),
            *[
                (number.name, hanging, number, "interrupted after 1 of 6 runs")
                for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
            ],
        ]
        aside = []
        for name, builds, number, shown in cases:
            with self.subTest(name):
                process = subprocess.Popen(
                    report_command(builds, out),
                    stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE,
                    text=True,
                )
                if number:
                    self.wait_for(process, "gcc tavik-dyn")
                    process.send_signal(number)
                console, errors = process.communicate(timeout=60)
                self.assertEqual(process.returncode, 1, errors)
                self.assertEqual(files(), complete)
                new = sorted(
                    set(glob.glob(os.path.join(out, folder.ASIDE_PREFIX + "*"))) - set(aside)
                )
                self.assertEqual(len(new), 1, os.listdir(out))
                aside += new
                # The console names where the incomplete set lies.
                said = " ".join((console + errors).split())
                self.assertIn(os.path.join(new[0], "report.md"), said)
                self.assertIn(f"the complete report in {out} is left as it was", said)
                self.assertIn(shown, read(os.path.join(new[0], "report.md")))
        # A later complete run replaces the report, and what was set aside stays.
        write_program(
            os.path.join(self.builds, "gcc", "bin", "tavik"),
            printing_while_watched(plan_output("tavik", ["0.81", "0.82", "0.83", "0.84"])),
        )
        done, _ = run_report(self.builds, out)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertRegex(read(os.path.join(out, "report.md")), r"\| +0\.81 ‡ \|")
        self.assertEqual(sorted(glob.glob(os.path.join(out, folder.ASIDE_PREFIX + "*"))), aside)

    def test_a_full_disk_leaves_the_old_report_as_it_was(self):
        disk = os.path.join(self.folder.name, "disk")
        os.mkdir(disk)
        # Too small even for the text files: a chart that fails leaves no room taken.
        if (
            os.geteuid() != 0
            or subprocess.run(
                ["mount", "-t", "tmpfs", "-o", "size=48k", "tmpfs", disk], capture_output=True
            ).returncode
            != 0
        ):
            self.skipTest("a small file system needs root and mount")
        try:
            out = os.path.join(disk, "report")
            os.mkdir(out)
            with open(os.path.join(out, "report.md"), "w") as old:
                old.write("old")
            done, _ = run_report(self.builds, out)
            self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
            self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
            self.assertIn(
                "No space left on device (the old report, if any, is left as it was)", done.stderr
            )
            self.assertEqual(read(os.path.join(out, "report.md")), "old")
            self.assertEqual(sorted(os.listdir(out)), [folder.LOCK_NAME, "report.md"])
        finally:
            subprocess.run(["umount", disk])

    def test_a_set_that_cannot_be_moved_into_place_is_kept(self):
        out = os.path.join(self.folder.name, "report")
        os.makedirs(os.path.join(out, "report.md", "in the way"))
        done, _ = run_report(self.builds, out)
        self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
        self.assertNotIn("Traceback", done.stderr)
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        (kept,) = glob.glob(os.path.join(out, folder.STAGING_PREFIX + "*"))
        self.assertIn(
            f"{out} (Is a directory): the files not moved are kept in {kept}", done.stderr
        )
        self.assertIn("0.71", read(os.path.join(kept, "report.md")))
        self.assertIn(",tavik,1,", read(os.path.join(kept, "results.csv")))


class CommitRefused(unittest.TestCase):
    """A set that cannot be moved into place fails in one line that names
    where its files are kept, and the next run leaves them there."""

    def test_the_files_not_moved_are_kept_and_named(self):
        # name, what stands in the way, the commit, its reason
        cases = [
            (
                "an incomplete set under a name too long",
                "report.md",
                {"complete": False},
                "File name too long",
            ),
            ("a folder in place of report.md", "report.md/in the way", {}, "Is a directory"),
            (
                "a folder in place of a file committed alone",
                "merged.md/in the way",
                {"alone": ["merged.md"]},
                "Is a directory",
            ),
        ]
        for name, in_the_way, commit, reason in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as out, mock.patch.object(
                folder.time, "strftime", lambda _: "9" * 300
            ):
                os.makedirs(os.path.dirname(os.path.join(out, in_the_way)), exist_ok=True)
                with open(os.path.join(out, in_the_way), "w") as old:
                    old.write("old")
                with folder.Folder(out) as chosen:
                    for staged in ("report.md", "merged.md"):
                        with open(chosen.file(staged), "w") as new:
                            new.write("new")
                    with self.assertRaises(ReportError) as refused:
                        chosen.commit(**commit)
                (kept,) = glob.glob(os.path.join(out, folder.STAGING_PREFIX + "*"))
                message = str(refused.exception)
                self.assertEqual(len(message.splitlines()), 1, message)
                self.assertIn(f"{out} ({reason}): the files not moved are kept in {kept}", message)
                with folder.Folder(out):
                    pass
                self.assertEqual(read(os.path.join(kept, "merged.md")), "new")
                self.assertEqual(read(os.path.join(out, in_the_way)), "old")


class SetAside(unittest.TestCase):
    def test_incomplete_sets_of_one_second_each_get_a_folder(self):
        second = "2026-01-01-120000"
        with tempfile.TemporaryDirectory() as out, mock.patch.object(
            folder.time, "strftime", lambda _: second
        ):
            with open(os.path.join(out, "report.md"), "w") as complete:
                complete.write("complete")
            aside = []
            for number in range(1, 5):
                with folder.Folder(out) as chosen:
                    with open(chosen.file("report.md"), "w") as report:
                        report.write(f"incomplete {number}")
                    aside.append(chosen.commit(complete=False))
            expected = [folder.ASIDE_PREFIX + second] + [
                f"{folder.ASIDE_PREFIX}{second}-{number}" for number in range(2, 5)
            ]
            self.assertEqual([os.path.basename(path) for path in aside], expected)
            for number, path in enumerate(aside, 1):
                self.assertEqual(read(os.path.join(path, "report.md")), f"incomplete {number}")
            self.assertEqual(read(os.path.join(out, "report.md")), "complete")


if __name__ == "__main__":
    unittest.main()
