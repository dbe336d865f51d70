"""usage: lint_test.py

scripts/test checks the sources before it builds anything: on a copy of the
source tree, with one finding planted for each checker (black, flake8, mypy,
clang-format), it ends with status 1 and one line naming the checker, and
configures nothing; on the clean copy it goes on to configure. Fakes of
dpkg-query (everything installed), cmake and ctest stand first on PATH."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def left_out(folder, names):
    """The builds, reports and caches, which the copy does without."""
    top = {".git", "build", "report"} if os.path.samefile(folder, ROOT) else set()
    return [name for name in names if name in top or name in ("__pycache__", ".mypy_cache")]


# what is planted (file, text), the checkers that must name it
CASES = [
    ("clean", None, ""),
    ("single quotes", ("scripts/reporting/planted.py", "NAME = 'planted'\n"), "black"),
    ("an unused import", ("tests/planted.py", "import os\n"), "flake8"),
    ("a wrong type", ("scripts/reporting/planted.py", 'COUNT: int = "none"\n'), "mypy"),
    (
        "a function without hints",
        ("scripts/reporting/planted.py", "def planted(x):\n    return x\n"),
        "mypy",
    ),
    ("two blanks", ("gate/planted.cpp", "int  planted = 0;\n"), "clang-format"),
]


class Lint(unittest.TestCase):
    def test_each_finding_stops_the_build(self):
        for name, planted, checkers in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                tree = os.path.join(folder, "tree")
                shutil.copytree(ROOT, tree, ignore=left_out, symlinks=True)
                if planted:
                    with open(os.path.join(tree, planted[0]), "w") as file:
                        file.write(planted[1])
                calls = os.path.join(folder, "calls")
                fakes = os.path.join(folder, "bin")
                os.mkdir(fakes)
                for tool, answer in (
                    ("dpkg-query", "printf 'install ok installed'"),
                    ("cmake", "exit 1"),
                    ("ctest", "exit 1"),
                ):
                    path = os.path.join(fakes, tool)
                    with open(path, "w") as fake:
                        fake.write(f'#!/bin/sh\necho {tool} "$@" >> {calls}\n{answer}\n')
                    os.chmod(path, 0o755)
                done = subprocess.run(
                    [os.path.join(tree, "scripts", "test"), "gcc"],
                    capture_output=True,
                    text=True,
                    timeout=300,
                    env={**os.environ, "PATH": fakes + os.pathsep + os.environ["PATH"]},
                    stdin=subprocess.DEVNULL,
                )
                configured = False
                if os.path.exists(calls):
                    with open(calls) as called:
                        configured = "cmake --preset gcc" in called.read()
                last = done.stderr.splitlines()[-1] if done.stderr else ""
                if checkers:
                    self.assertEqual(done.returncode, 1, done.stdout + done.stderr)
                    self.assertEqual(
                        last, f"scripts/test: findings of {checkers} (above); nothing is built"
                    )
                    self.assertFalse(configured)
                else:
                    self.assertNotIn("findings", done.stderr)
                    self.assertTrue(configured, done.stdout + done.stderr)


if __name__ == "__main__":
    unittest.main()
