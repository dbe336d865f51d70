"""usage: summary_test.py

scripts/test ends with a line per preset and a total of the tests passed,
failed and not run, counted from ctest's own JUnit file: on a copy of the
scripts and the toolchain table, with fakes first on PATH of the checkers
(no finding), dpkg-query (everything installed), cmake (a build that fails
where asked) and ctest (the JUnit file of a case, and ctest's status)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SOURCE_FOLDERS = ["bench", "calibration", "gate", "kernels", "platform", "probes", "tests"]

# ctest's JUnit file, as CMake 3.25 writes it, of one test of each outcome.
JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)"
\ttests="{count}"
\t>
{cases}</testsuite>
"""
OUTCOMES = {
    "passed": 'status="run">\n\t\t<system-out>status="fail"</system-out>',
    "failed": 'status="fail">\n\t\t<failure message=""/>',
    "disabled": 'status="disabled">\n\t\t<system-out>Disabled</system-out>',
    "skipped": 'status="notrun">\n\t\t<skipped message="SKIP_RETURN_CODE=77"/>',
    # ctest counts a test that could not start as failed.
    "unstartable": 'status="notrun">\n\t\t<skipped message="Unable to find executable"/>',
}


def junit(outcomes):
    cases = "".join(
        f'\t<testcase name="t{i}" classname="t{i}" time="0" {OUTCOMES[outcome]}\n\t</testcase>\n'
        for i, outcome in enumerate(outcomes)
    )
    return JUNIT.format(count=len(outcomes), cases=cases)


# the presets asked for, each preset's tests' outcomes (None: it does not
# build), the lines scripts/test ends with, its status
CASES = [
    (
        "every outcome",
        {"gcc": ["passed", "passed", "failed", "disabled", "skipped", "unstartable"]},
        [r"gcc +2 passed, 2 failed,  2 not run, built in +\d+ s, tested in +\d+ s"],
        r"1 presets: 2 passed, 2 failed, 2 not run, \d+ s in all",
        1,
    ),
    (
        "a preset that does not build does not stop the next",
        {"clang": None, "gcc": ["passed", "disabled"]},
        [r"clang: not built \(\d+ s\), no test run", r"gcc +1 passed, 0 failed,  1 not run"],
        r"2 presets: 1 passed, 0 failed, 1 not run",
        1,
    ),
    (
        "all passed",
        {"gcc": ["passed"], "gcc-sanitize": ["passed", "passed"]},
        [r"gcc +1 passed, 0 failed,  0 not run", r"gcc-sanitize +2 passed, 0 failed,  0 not run"],
        r"2 presets: 3 passed, 0 failed, 0 not run",
        0,
    ),
]

FAKE_CTEST = """#!/bin/sh
while [ $# -gt 0 ]; do
    case "$1" in
    --preset) preset=$2 ;;
    --output-junit) junit=$2 ;;
    esac
    shift
done
cp "{answers}/$preset.xml" "$junit"
exec sh "{answers}/$preset.status"
"""
FAKE_CMAKE = """#!/bin/sh
case "$*" in *--build*) [ ! -e "{answers}/$3.unbuilt" ] ;; esac
"""


class Summary(unittest.TestCase):
    def test_the_last_lines_count_each_preset_and_all(self):
        for name, presets, lines, total, status in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                tree = os.path.join(folder, "tree")
                shutil.copytree(os.path.join(ROOT, "scripts"), os.path.join(tree, "scripts"))
                shutil.copytree(os.path.join(ROOT, "variants"), os.path.join(tree, "variants"))
                for source in SOURCE_FOLDERS:
                    os.makedirs(os.path.join(tree, source), exist_ok=True)
                answers = os.path.join(folder, "answers")
                os.mkdir(answers)
                for preset, outcomes in presets.items():
                    if outcomes is None:
                        open(os.path.join(answers, preset + ".unbuilt"), "w").close()
                        continue
                    with open(os.path.join(answers, preset + ".xml"), "w") as file:
                        file.write(junit(outcomes))
                    with open(os.path.join(answers, preset + ".status"), "w") as file:
                        file.write("exit 8\n" if set(outcomes) & {"failed", "unstartable"} else "")
                fakes = os.path.join(folder, "bin")
                os.mkdir(fakes)
                for tool, script in (
                    ("dpkg-query", "#!/bin/sh\nprintf 'install ok installed'\n"),
                    ("apt-get", "#!/bin/sh\nexit 1\n"),
                    ("cmake", FAKE_CMAKE.format(answers=answers)),
                    ("ctest", FAKE_CTEST.format(answers=answers)),
                    *((checker, "#!/bin/sh\n") for checker in ("black", "flake8", "mypy")),
                    ("clang-format", "#!/bin/sh\n"),
                ):
                    path = os.path.join(fakes, tool)
                    with open(path, "w") as fake:
                        fake.write(script)
                    os.chmod(path, 0o755)
                done = subprocess.run(
                    [os.path.join(tree, "scripts", "test"), *presets],
                    capture_output=True,
                    text=True,
                    timeout=60,
                    env={**os.environ, "PATH": fakes + os.pathsep + os.environ["PATH"]},
                    stdin=subprocess.DEVNULL,
                )
                last = done.stdout.splitlines()[-len(lines) - 1 :]
                self.assertEqual(done.returncode, status, done.stdout + done.stderr)
                for line, expected in zip(last, [*lines, total]):
                    self.assertRegex(line, "^scripts/test: " + expected, done.stdout)
                self.assertNotRegex(done.stderr, re.compile("not found|unexpected", re.I))


if __name__ == "__main__":
    unittest.main()
