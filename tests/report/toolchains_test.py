"""usage: toolchains_test.py

The toolchain table (variants/toolchains.txt) against the CMake presets and
the shell scripts that read it too, and its reader against damaged tables."""

import json
import os
import subprocess
import tempfile
import unittest

from reporting import toolchains

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))

GOOD_ROW = "gcc GCC 12 gcc g++-12 - - g++-12 - - yes all"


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

    def test_a_damaged_table_is_named_with_its_fault(self):
        cases = [
            ("a column short", GOOD_ROW.rsplit(" ", 1)[0], "11 columns where the table has 12"),
            ("no such column of flags", GOOD_ROW.replace(" gcc g++", " icc g++"), "'icc'"),
            ("no such runner", GOOD_ROW.replace("- - yes", "qemu - yes"), "no runner 'qemu'"),
            ("default neither", GOOD_ROW.replace("yes", "maybe"), "yes or no, not 'maybe'"),
            ("a row twice", GOOD_ROW + "\n" + GOOD_ROW, ":2: gcc twice"),
            ("only comments", "# nothing\n", "no toolchain"),
            ("too large", "#" * (toolchains.TABLE_LIMIT + 1), "larger than"),
        ]
        with tempfile.TemporaryDirectory() as folder:
            for name, text, fault in cases:
                with self.subTest(name):
                    path = os.path.join(folder, name.replace(" ", "-"))
                    with open(path, "w") as file:
                        file.write(text + "\n")
                    with self.assertRaises(toolchains.ToolchainTableError) as raised:
                        toolchains.table(path)
                    self.assertIn(fault, str(raised.exception))
            fifo = os.path.join(folder, "fifo")
            os.mkfifo(fifo)
            with self.assertRaisesRegex(toolchains.ToolchainTableError, "not a regular file"):
                toolchains.table(fifo)


if __name__ == "__main__":
    unittest.main()
