"""usage: one_file_one_result.py WINE_PREFIX WINDOWS_BIN LINUX_BIN HOSTILE_DIR [LIBRARY_OR_DIR...]

Runs the two gated executables of both systems with each message library in
turn beside them: the Windows ones under Wine, the Linux ones (from
LINUX_BIN; without them the test is skipped with status 77) under an
emulated processor that both gates refuse. Each library must give the same
refusal on both systems. The libraries of HOSTILE_DIR (made by
tests/gate/hostile_libraries.py) must in addition give the texts that its
table of cases says; the others (damaged libraries, the fuzzer's corpus and
its crash reproducers) only agree."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import hostile_libraries
import refusal_texts
import wine_client

LINUX_PROCESSOR = "Conroe,+rdtscp"
# The exit status by which CTest counts the test as skipped.
SKIPPED = 77
# Generous: only a hung or runaway run takes this long.
HANG_GUARD_SECONDS = 60
WINE_SERVER_PERSISTS = 10
MESSAGE_BYTES = refusal_texts.MESSAGE_LENGTH


def library_files(arguments):
    files = []
    for argument in arguments:
        if os.path.isdir(argument):
            files += sorted(os.path.join(argument, name) for name in os.listdir(argument))
        else:
            files.append(argument)
    return files


def run(command, folder, environment):
    """Standard output and exit status of a run. The output goes to files:
    Wine's helper processes, which outlive the run, would hold a pipe open.
    A run whose Wine client failed is run once more."""
    for attempt in (1, 2):
        with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
            status = subprocess.run(
                command,
                cwd=folder,
                env=environment,
                stdout=output,
                stderr=errors,
                timeout=HANG_GUARD_SECONDS,
            ).returncode
            output.seek(0)
            errors.seek(0)
            printed = output.read()
            if attempt == 2 or not wine_client.failed(status, printed, errors.read()):
                return printed, status


class System:
    """The gated executables of one system copied into a folder of their own,
    with the library in the folder of the user's locale number."""

    def __init__(self, executables, suffix, command, environment, locale_number):
        self.folder = tempfile.mkdtemp(prefix="tavik-one-result-")
        self.command = command
        self.environment = environment
        self.library = os.path.join(self.folder, str(locale_number), "tavik_msg.dll")
        os.mkdir(os.path.dirname(self.library))
        for name in refusal_texts.GATED:
            shutil.copy(os.path.join(executables, name + suffix), self.folder)
        self.suffix = suffix

    def remove(self):
        shutil.rmtree(self.folder)

    def refusals(self, library):
        """(output, status) of each gated executable with library in place."""
        shutil.copyfile(library, self.library)
        results = {}
        for name in refusal_texts.GATED:
            output, status = run(
                self.command + [os.path.join(self.folder, name + self.suffix)],
                self.folder,
                self.environment,
            )
            # The C runtime of Windows writes each "\n" as "\r\n".
            if self.suffix == ".exe":
                output = output.replace(b"\r\n", b"\n")
            results[name] = (output, status)
        return results


def as_text(output):
    return output.decode("cp1252", errors="replace")


def in_ansi(character):
    try:
        character.encode("cp1252")
        return True
    except UnicodeEncodeError:
        return False


def utf8_text(line):
    """The characters of a line of UTF-8; a line cut at 511 bytes may end in
    part of a character, which the cut of the formatted message leaves."""
    for cut in range(4 if len(line) >= MESSAGE_BYTES else 1):
        try:
            return line[: len(line) - cut].decode("utf-8")
        except UnicodeDecodeError:
            pass
    return None


def same_line(linux, windows):
    """Linux prints the texts of UTF-16 entries in UTF-8, Windows in its ANSI
    code page, where a character it lacks becomes '?' or a look-alike, one
    for each UTF-16 unit; and each cuts a text at 511 bytes of its own
    encoding."""
    if linux == windows:
        return True
    characters = utf8_text(linux)
    if characters is None:
        return False
    expected = []
    for character in characters:
        if in_ansi(character):
            expected.append(character)
        else:
            expected += [None] * (len(character.encode("utf-16-le")) // 2)
    shown = windows.decode("cp1252", errors="replace")
    # Only a text cut at its 511 bytes may be the shorter.
    if len(expected) < len(shown) and len(linux) < MESSAGE_BYTES - 3:
        return False
    if len(shown) < len(expected) and len(windows) < MESSAGE_BYTES:
        return False
    return all(e is None or e == w for e, w in zip(expected, shown))


def same_text(linux, windows):
    linux_lines = linux.split(b"\n")
    windows_lines = windows.split(b"\n")
    return len(linux_lines) == len(windows_lines) and all(
        same_line(linux_line, windows_line)
        for linux_line, windows_line in zip(linux_lines, windows_lines)
    )


def lines_of(lines):
    return "".join(line + "\n" for line in lines)


class OneFileOneResult(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        environment = {
            k: v
            for k, v in os.environ.items()
            if not (k.startswith("LC_") or k in ("LANG", "LANGUAGE"))
        }
        environment["LC_ALL"] = "C"
        wine_environment = dict(environment, WINEPREFIX=WINE_PREFIX, WINEDEBUG="-all")
        # A server that outlives each run by a few seconds spares every run
        # the server's start.
        run(["wineserver", "-p%d" % WINE_SERVER_PERSISTS], WINDOWS_BIN, wine_environment)
        locale_number, _ = run(
            ["wine", os.path.join(WINDOWS_BIN, "thread-locale.exe")], WINDOWS_BIN, wine_environment
        )
        cls.windows = System(WINDOWS_BIN, ".exe", ["wine"], wine_environment, int(locale_number))
        cls.linux = System(
            LINUX_BIN, "", ["qemu-x86_64", "-cpu", LINUX_PROCESSOR], environment, 1033
        )

    @classmethod
    def tearDownClass(cls):
        cls.windows.remove()
        cls.linux.remove()

    def assert_one_result(self, library):
        """Both systems' refusals with library in place; the Linux ones."""
        linux = self.linux.refusals(library)
        windows = self.windows.refusals(library)
        for name in refusal_texts.GATED:
            with self.subTest(deliverable=name):
                self.assertEqual(
                    linux[name][1], refusal_texts.EXIT_REFUSED, as_text(linux[name][0])
                )
                self.assertEqual(
                    windows[name][1], refusal_texts.EXIT_REFUSED, as_text(windows[name][0])
                )
                # A text and a formatted message hold at most 511 bytes.
                for line in windows[name][0].split(b"\n"):
                    self.assertLessEqual(len(line), MESSAGE_BYTES, as_text(line))
                self.assertTrue(
                    same_text(linux[name][0], windows[name][0]),
                    "Linux:\n%s\nWindows:\n%s"
                    % (as_text(linux[name][0]), as_text(windows[name][0])),
                )
        return {name: as_text(output) for name, (output, _) in linux.items()}

    def test_hostile_libraries_give_their_texts(self):
        self.assertEqual(
            sorted(os.listdir(HOSTILE_DIR)),
            sorted(name + ".dll" for name in hostile_libraries.CASES),
        )
        for name, (_, _, texts) in hostile_libraries.CASES.items():
            with self.subTest(library=name):
                refused = self.assert_one_result(os.path.join(HOSTILE_DIR, name + ".dll"))
                expected = refusal_texts.refusals(texts if texts is not None else {})
                for deliverable in refusal_texts.GATED:
                    self.assertEqual(refused[deliverable], lines_of(expected[deliverable]))

    def test_every_library_gives_one_result_on_both_systems(self):
        libraries = library_files(LIBRARIES)
        self.assertTrue(libraries)
        for library in libraries:
            with self.subTest(library=os.path.relpath(library)):
                self.assert_one_result(library)


if __name__ == "__main__":
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    WINE_PREFIX, WINDOWS_BIN, LINUX_BIN, HOSTILE_DIR = sys.argv[1:5]
    LIBRARIES = sys.argv[5:]
    if not all(os.path.isfile(os.path.join(LINUX_BIN, name)) for name in refusal_texts.GATED):
        print("one_file_one_result.py: no Linux build in %s to compare with" % LINUX_BIN)
        sys.exit(SKIPPED)
    unittest.main(argv=sys.argv[:1])
