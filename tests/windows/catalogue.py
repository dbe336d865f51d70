"""usage: catalogue.py WINE_PREFIX BIN_DIR LIBRARY_DIR IRREGULAR_MC

Runs the two gated Windows executables under Wine, which they do not admit
(it is not an Intel processor), each copied into a folder of its own beside a
localised message library in a folder named after a locale number. BIN_DIR
holds the executables and the probes thread-locale.exe and load-library.exe;
LIBRARY_DIR holds german/, german-utf16/, irregular/ and entry/, each with a
tavik_msg.dll, and damaged/ with damaged copies of the German library;
IRREGULAR_MC is the message file of the irregular library."""

import functools
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import refusal_texts
import wine_client

GATED = refusal_texts.GATED
MARKER = "entry_point_ran"
LOCALE_US = "C"
LOCALE_GERMAN = "de_DE.UTF-8"

BUILTIN = refusal_texts.BUILTIN
GERMAN = refusal_texts.GERMAN


# A file opened, in Wine's file trace.
LIBRARY_OPEN = re.compile(rb"trace:file:NtCreateFile .*tavik_msg\.dll")
# In place of a library file: a FIFO, which no writer opens.
FIFO = "fifo"
# Generous: only a hung run takes this long; a run that blocks on a FIFO
# hangs.
HANG_GUARD_SECONDS = 120
FIFO_GUARD_SECONDS = 30


def wine(arguments, folder, locale, timeout=HANG_GUARD_SECONDS, debug="-all"):
    environment = dict(
        os.environ, WINEPREFIX=WINE_PREFIX, WINEDEBUG=debug, LANG=locale, LC_ALL=locale
    )
    for attempt in (1, 2):
        done = subprocess.run(
            ["wine"] + arguments, cwd=folder, env=environment, capture_output=True, timeout=timeout
        )
        if attempt == 2 or not wine_client.failed(done.returncode, done.stdout, done.stderr):
            return done


@functools.lru_cache(maxsize=None)
def thread_locale(locale):
    probe = wine([os.path.join(BIN_DIR, "thread-locale.exe")], BIN_DIR, locale)
    return int(probe.stdout)


def library_path(name):
    return os.path.join(LIBRARY_DIR, name, "tavik_msg.dll")


def console_text(lines):
    """Standard output of the lines as the C runtime writes them in text mode."""
    return "".join(line + "\r\n" for line in lines).encode()


class Catalogue(unittest.TestCase):
    def run_gated(
        self, library, folder_locale, user_locale, timeout=HANG_GUARD_SECONDS, debug="-all"
    ):
        """(deliverable, completed run, whether the library's entry point ran)
        for each gated executable, with the library (or FIFO) in the folder
        of folder_locale's number and the user in user_locale; Wine's
        channels as debug says."""
        runs = []
        for deliverable in GATED:
            with tempfile.TemporaryDirectory() as folder:
                executable = shutil.copy(os.path.join(BIN_DIR, deliverable + ".exe"), folder)
                library_folder = os.path.join(folder, str(thread_locale(folder_locale)))
                os.mkdir(library_folder)
                placed = os.path.join(library_folder, "tavik_msg.dll")
                if library == FIFO:
                    os.mkfifo(placed)
                else:
                    shutil.copy(library, placed)
                run = wine([executable], folder, user_locale, timeout, debug)
                runs.append((deliverable, run, os.path.exists(os.path.join(folder, MARKER))))
        return runs

    def assert_refusals(self, runs, expected):
        for deliverable, run, _ in runs:
            with self.subTest(deliverable=deliverable):
                self.assertEqual(run.stdout, console_text(expected[deliverable]))
                self.assertEqual(run.stderr, b"")
                self.assertEqual(run.returncode, 1)

    def test_locales_differ(self):
        self.assertNotEqual(thread_locale(LOCALE_US), thread_locale(LOCALE_GERMAN))

    def test_library_in_the_folder_of_the_thread_locale(self):
        # (library, library's folder, user's locale, expected lines)
        cases = [
            ("german", LOCALE_US, LOCALE_US, GERMAN),
            ("german-utf16", LOCALE_US, LOCALE_US, GERMAN),
            ("german", LOCALE_GERMAN, LOCALE_GERMAN, GERMAN),
            ("german", LOCALE_GERMAN, LOCALE_US, BUILTIN),
            ("german", LOCALE_US, LOCALE_GERMAN, BUILTIN),
        ]
        for library, folder_locale, user_locale, expected in cases:
            with self.subTest(library=library, folder=folder_locale, user=user_locale):
                self.assert_refusals(
                    self.run_gated(library_path(library), folder_locale, user_locale), expected
                )

    def test_safeguards_against_library_texts(self):
        # A format with a conversion too many gives way to the built-in one,
        # a missing message to its built-in text, and the long text is cut to
        # 511 characters.
        self.assert_refusals(
            self.run_gated(library_path("irregular"), LOCALE_US, LOCALE_US),
            refusal_texts.refusals_of_message_file(IRREGULAR_MC),
        )

    def test_damaged_library_gives_the_builtin_texts(self):
        damaged = os.path.join(LIBRARY_DIR, "damaged")
        for name in sorted(os.listdir(damaged)):
            with self.subTest(library=name):
                self.assert_refusals(
                    self.run_gated(os.path.join(damaged, name), LOCALE_US, LOCALE_US), BUILTIN
                )

    def test_fifo_never_reaches_the_loader(self):
        # Wine's loader refuses a pipe at once, where Windows' could block on
        # it: the file trace shows whether the loader opened the library
        # after the executable's own check, as it does a library file.
        for library, expected, loaded in (
            (FIFO, BUILTIN, False),
            (library_path("german"), GERMAN, True),
        ):
            with self.subTest(library=os.path.basename(library)):
                runs = self.run_gated(
                    library, LOCALE_US, LOCALE_US, FIFO_GUARD_SECONDS, "-all,+file"
                )
                for deliverable, run, _ in runs:
                    self.assertEqual(run.stdout, console_text(expected[deliverable]))
                    self.assertEqual(run.returncode, 1)
                    self.assertEqual(len(LIBRARY_OPEN.findall(run.stderr)) > 1, loaded)

    def test_refusal_that_cannot_be_written_is_said_on_standard_error(self):
        environment = dict(os.environ, WINEPREFIX=WINE_PREFIX, WINEDEBUG="-all")
        for deliverable in GATED:
            with self.subTest(deliverable=deliverable), open("/dev/full", "wb") as full:
                run = subprocess.run(
                    ["wine", os.path.join(BIN_DIR, deliverable + ".exe")],
                    cwd=BIN_DIR,
                    env=environment,
                    stdout=full,
                    stderr=subprocess.PIPE,
                    timeout=HANG_GUARD_SECONDS,
                )
                self.assertEqual(
                    run.stderr,
                    b"tavik: standard output cannot be written: No space left on device\r\n",
                )
                self.assertEqual(run.returncode, 1)

    def test_library_read_without_running_its_entry_point(self):
        runs = self.run_gated(library_path("entry"), LOCALE_US, LOCALE_US)
        self.assert_refusals(runs, GERMAN)
        self.assertEqual([ran for _, _, ran in runs], [False, False])

    def test_entry_point_runs_when_the_library_is_loaded_to_run(self):
        # The control for the test above: its library's entry point has the
        # side effect looked for.
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(os.path.join(LIBRARY_DIR, "entry", "tavik_msg.dll"), folder)
            load = wine(
                [os.path.join(BIN_DIR, "load-library.exe"), ".\\tavik_msg.dll"], folder, LOCALE_US
            )
            self.assertEqual(load.returncode, 0)
            self.assertTrue(os.path.exists(os.path.join(folder, MARKER)))


if __name__ == "__main__":
    WINE_PREFIX, BIN_DIR, LIBRARY_DIR, IRREGULAR_MC = sys.argv[1:5]
    unittest.main(argv=sys.argv[:1])
