"""usage: toolchains_test.py CMAKE

The toolchain table (variants/toolchains.txt) against the CMake presets and
the shell scripts that read it too, and its four readers (scripts/deps,
scripts/test, CMake, the report) against damaged tables."""

import json
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from reporting.runs import toolchains

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

GOOD_ROW = "gcc GCC 12 gcc g++-12 - - g++-12 - - yes all"
CMAKE = "cmake"


def load_presets():
    with open(os.path.join(ROOT, "CMakePresets.json")) as file:
        return json.load(file)


def presets(kind):
    return {p["name"]: p for p in load_presets()[kind] if not p.get("hidden")}


def cache_variables(name, configure=None):
    """A configure preset's cache variables and toolchain file, with what it
    inherits (one parent each here)."""
    configure = configure or {p["name"]: p for p in load_presets()["configurePresets"]}
    preset = configure[name]
    inherited = cache_variables(preset["inherits"], configure) if "inherits" in preset else {}
    return {
        **inherited,
        **preset.get("cacheVariables", {}),
        "toolchainFile": preset.get("toolchainFile", inherited.get("toolchainFile")),
    }


class Table(unittest.TestCase):
    def test_every_row_has_its_presets_and_every_preset_a_row(self):
        rows = toolchains.table()
        for kind in ("configurePresets", "buildPresets", "testPresets"):
            with self.subTest(kind):
                # gcc-sanitize is the gcc toolchain's unit tests, no toolchain of its own.
                self.assertEqual(set(presets(kind)) - {"gcc-sanitize"}, set(rows))
        for name, row in rows.items():
            with self.subTest(name):
                variables = cache_variables(name)
                self.assertEqual(variables.get("TAVIK_TOOLCHAIN"), name)
                if not variables["toolchainFile"]:
                    self.assertEqual(variables.get("CMAKE_CXX_COMPILER"), row.compiler)
                self.assertEqual(
                    variables.get("CMAKE_EXE_LINKER_FLAGS", "").split(), row.linker_flags
                )

    def test_the_scripts_read_the_same_rows(self):
        rows = toolchains.table()
        for name, row in rows.items():
            with self.subTest(name):
                done = subprocess.run(
                    [os.path.join(ROOT, "scripts", "deps"), "--list", name],
                    capture_output=True,
                    text=True,
                    timeout=30,
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stdout.split(), list(row.packages))
        done = subprocess.run(
            [os.path.join(ROOT, "scripts", "test"), "--help"],
            capture_output=True,
            text=True,
            timeout=30,
        )
        self.assertEqual(done.stdout.rsplit("toolchains:", 1)[1].split(), list(rows))


def replaced(column, value, row=GOOD_ROW):
    fields = row.split()
    fields[column] = value
    return " ".join(fields)


GOOD_TABLE = (GOOD_ROW + "\n").encode()
# A table's bytes (or "fifo", or None for no table), and the fault that every
# reader names: ":LINE: what" or ": what" of the file, or None for a table
# that every reader takes.
TABLES = [
    ("the table as it is", pathlib.Path(toolchains.TABLE).read_bytes(), None),
    ("a last row without a line end", GOOD_ROW.encode(), None),
    ("an indented row and comment", b"  # a comment\n\t" + GOOD_TABLE + b"\n\n", None),
    ("a row with two tools", replaced(6, "ld.lld-19,wine").encode(), None),
    ("no table", None, ": no such file"),
    ("a fifo", "fifo", ": not a regular file"),
    ("only comments", b"# nothing\n", ": no toolchain"),
    ("too large", b"#" * 70000, ": larger than 65536 bytes"),
    ("crlf line ends", GOOD_ROW.encode() + b"\r\n", ":1: a carriage return"),
    ("a byte not utf-8", GOOD_TABLE + b"# \xe9\n", ":2: a byte that is not printable ASCII"),
    ("a digit of another script", replaced(2, "1\u00b2").encode(), ":1: a byte that is not"),
    ("a column short", GOOD_ROW.rsplit(" ", 1)[0].encode(), ":1: 11 columns where the table"),
    ("a column more", (GOOD_ROW + " x").encode(), ":1: 13 columns where the table"),
    ("a row twice", GOOD_TABLE * 2, ":2: gcc twice"),
    ("a name of all", replaced(0, "all").encode(), ":1: the name all is reserved"),
    ("the sanitizer's name", replaced(0, "gcc-sanitize").encode(), ":1: the name gcc-sanitize"),
    ("a name as an option", replaced(0, "--help").encode(), ":1: '--help' in the name column"),
    ("a name of two", replaced(0, "clang,gcc").encode(), ":1: 'clang,gcc' in the name column"),
    ("a name leaving the build", replaced(0, "../../../tmp/x/gcc").encode(), ":1: '../../../"),
    ("a package as an option", replaced(7, "-oDpkg::Pre-Invoke::=x").encode(), ":1: '-oDpkg::"),
    ("a package as a glob", replaced(7, "/etc/*").encode(), ":1: '/etc/*' in the packages"),
    ("a package of one letter", replaced(7, "g++-12,x").encode(), ":1: a package's name of one"),
    ("an empty package", replaced(7, "g++-12,").encode(), ":1: an empty item in the packages"),
    ("a tool by its path", replaced(6, "/usr/bin/wine").encode(), ":1: '/usr/bin/wine' in the"),
    ("a compiler as an option", replaced(4, "-g++").encode(), ":1: '-g++' in the compiler"),
    ("a version not a number", replaced(2, "1.2").encode(), ":1: '1.2' in the version column"),
    ("no such column of flags", replaced(3, "icc").encode(), ":1: no column of flags 'icc'"),
    ("no such runner", replaced(8, "qemu").encode(), ":1: no runner 'qemu'"),
    ("a suffix without its dot", replaced(9, "exe").encode(), ":1: the suffix is - or a dot"),
    ("default neither", replaced(10, "maybe").encode(), ":1: default is yes or no, not 'maybe'"),
    ("a check label as a pattern", replaced(11, "exe|.*").encode(), ":1: 'exe|.*' in the checks"),
]
# What reads the table at variants/toolchains.txt of a folder that holds a
# copy of the scripts, and the lines it ends with: the rows' names or the fault.
CMAKE_READER = """include({root}/cmake/toolchain_rows.cmake)
tavik_toolchain_rows(${{TABLE}} rows)
foreach(row ${{rows}})
    string(REGEX REPLACE " .*" "" name "${{row}}")
    message(STATUS "row ${{name}}")
endforeach()
"""


def run(command, folder):
    done = subprocess.run(
        command, cwd=folder, capture_output=True, text=True, errors="replace", timeout=60
    )
    return done.returncode, done.stdout, done.stderr


def verdicts(folder):
    """Each reader's verdict on the folder's table: ("accepted", names) or
    ("refused", its fault without the table's path), and its status."""
    table = os.path.join(folder, "variants", "toolchains.txt")
    # CMake wraps its message and adds where it was given.
    refusal = re.compile(r"toolchains\.txt(:\d+)?: .*?(?= Call Stack|$)")

    def refused(stderr):
        found = refusal.search(" ".join(stderr.split()))
        return ("refused", found.group(0).split(".txt", 1)[1] if found else stderr)

    status, out, err = run([os.path.join(folder, "scripts", "deps"), "--list"], folder)
    yield "scripts/deps", status, ("accepted", None) if status == 0 else refused(err), err
    status, out, err = run([os.path.join(folder, "scripts", "test"), "--help"], folder)
    names = out.rsplit("toolchains:", 1)[-1].split()
    yield "scripts/test", status, ("accepted", names) if status == 0 else refused(err), err
    script = os.path.join(folder, "read.cmake")
    with open(script, "w") as file:
        file.write(CMAKE_READER.format(root=ROOT))
    status, out, err = run([CMAKE, f"-DTABLE={table}", "-P", script], folder)
    names = re.findall(r"^-- row (\S+)$", out, re.M)
    # CMake's own status for a script that fails is 1; it cannot end with 2.
    yield "cmake", 2 if status == 1 else status, (
        ("accepted", names) if status == 0 else refused(err)
    ), err
    try:
        names = list(toolchains.table(table))
        yield "report", 0, ("accepted", names), ""
    except toolchains.ToolchainTableError as error:
        yield "report", error.status, refused(str(error)), str(error)


class Readers(unittest.TestCase):
    def test_every_reader_gives_a_damaged_table_the_same_verdict(self):
        with tempfile.TemporaryDirectory() as top:
            for case, data, fault in TABLES:
                with self.subTest(case):
                    folder = os.path.join(top, case.replace(" ", "-"))
                    os.makedirs(os.path.join(folder, "variants"))
                    shutil.copytree(os.path.join(ROOT, "scripts"), os.path.join(folder, "scripts"))
                    table = os.path.join(folder, "variants", "toolchains.txt")
                    if data == "fifo":
                        os.mkfifo(table)
                    elif data is not None:
                        with open(table, "wb") as file:
                            file.write(data)
                    expected = ("refused", fault) if fault else ("accepted", None)
                    names = set()
                    for reader, status, verdict, stderr in verdicts(folder):
                        with self.subTest(reader=reader):
                            kind, said = verdict
                            self.assertEqual(kind, expected[0], stderr)
                            if fault:
                                self.assertEqual(status, 2, stderr)
                                self.assertTrue(said.startswith(fault), said)
                                self.assertNotIn("Traceback", stderr)
                                if reader.startswith("scripts/"):
                                    self.assertEqual(stderr.count("\n"), 1, stderr)
                            else:
                                self.assertEqual(status, 0, stderr)
                            if said:
                                names.add(tuple(said) if kind == "accepted" else said)
                    # The readers that list the rows, or name the fault, agree.
                    self.assertEqual(len(names), 1, names)


if __name__ == "__main__":
    CMAKE = sys.argv[1]
    unittest.main(argv=sys.argv[:1])
