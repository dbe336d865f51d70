"""usage: options_test.py

Every script's help comes first: -h and --help print the usage, a line per
option, and end with status 0 before anything is installed, built or run;
a bad option is refused the same way, with one line and status 2. Fakes of
the tools that would act (cmake, ninja, apt-get, dpkg-query, wine) stand
first on PATH and record any call."""

import os
import shutil
import subprocess
import tempfile
import unittest

from reporting.runs import run, toolchains

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SCRIPTS = os.path.join(ROOT, "scripts")

ACTING = ["cmake", "ninja", "apt-get", "dpkg-query", "wine", "ctest"]

MEASURING = [
    "--out DIR",
    "--repeat N",
    "--toolchains LIST",
    "--deliverables LIST",
    "--timeout SECONDS",
    "--compare JSON",
    "--fail-above PERCENT",
]
RUN = (MEASURING + ["--jobs N"], ["--builds", "--merge"])
REPORT = (MEASURING + ["--builds DIR", "--merge JSON"], ["--jobs"])
# script and command, the program its usage names, options its help must name, and must not
HELP = [
    (["run"], "run", *RUN),
    (["report", "run"], "run", *RUN),
    (["report"], "report", *REPORT),
    (["report", "report"], "report", *REPORT),
    (
        ["report", "compare"],
        "report compare",
        ["BASE.json", "NEW.json", "--fail-above PERCENT"],
        ["--out", "--repeat", "--merge"],
    ),
    (
        ["report", "merge"],
        "report merge",
        ["JSON", "--out DIR"],
        ["--fail-above", "--repeat", "--compare"],
    ),
    (
        ["calibration-stability"],
        "calibration-stability",
        ["--runs N", "--program PATH", "--timeout SECONDS"],
        [],
    ),
    (["test"], "test", ["PRESET", "--jobs N"], []),
    (["deps"], "deps", ["base", "gcc", "clang", "mingw", "report", "test", "--list", "--line"], []),
]
# script, options, what the one line says
BAD = [
    ("run", ["--frobnicate"], "unrecognized arguments: --frobnicate"),
    ("run", ["--toolchains", "icc"], "the toolchains are gcc,clang,mingw"),
    ("run", ["--deliverables", "tavik-xyz"], "the deliverables are tavik,"),
    ("run", ["--repeat", "zero"], "--repeat: a number of at least 1, not 'zero'"),
    ("run", ["--jobs", "0"], "--jobs: a number of at least 1, not '0'"),
    ("run", ["--fail-above", "5"], "--fail-above goes with --compare"),
    ("run", ["--out", "/proc"], "cannot write the report: /proc: cannot write into it"),
    ("run", ["--out", ""], "--out: an empty folder name"),
    # With a build folder that is not there, an option wrongly taken fails fast, not with 2.
    ("report", ["--builds", "/nonexistent", "--out", ""], "--out: an empty folder name"),
    *[
        (
            "report",
            ["--builds", "/nonexistent", "--timeout", seconds],
            f"at most 86400, not '{seconds}'",
        )
        for seconds in ("inf", "1e999", "3000000")
    ],
    (
        "report",
        ["--compare", "a.json", "b.json", "c.json"],
        "--compare takes BASE.json and at most one",
    ),
    ("report", ["--merge", "a.json"], "--merge takes two or more results files"),
    (
        "report",
        ["--merge", "a.json", "b.json", "--compare", "c.json"],
        "--merge and --compare are two different reports",
    ),
    # An option of another command.
    ("report", ["compare", "a.json", "b.json", "--repeat", "3"], "arguments: --repeat 3"),
    ("report", ["merge", "a.json", "b.json", "--fail-above", "5"], "arguments: --fail-above 5"),
    ("report", ["report", "--jobs", "2"], "unrecognized arguments: --jobs 2"),
    ("run", ["--builds", "build"], "unrecognized arguments: --builds build"),
    ("run", ["--merge", "a.json", "b.json"], "unrecognized arguments: --merge"),
    # The old spellings of compare and merge take what those commands take, no more.
    (
        "report",
        ["--compare", "b.json", "n.json", "--repeat", "5", "--toolchains", "gcc", "--cpu", "1"],
        "the compare command, which takes no --repeat, --toolchains, --cpu",
    ),
    (
        "run",
        ["--toolchains", "gcc", "--repeat", "5", "--compare", "b.json", "n.json"],
        "the compare command, which takes no --repeat, --toolchains",
    ),
    (
        "report",
        ["report", "--builds", "/nonexistent", "--compare", "b.json", "n.json"],
        "the compare command, which takes no --builds",
    ),
    (
        "report",
        ["--merge", "a.json", "b.json", "--cpu", "1", "--placements", "3", "--timeout", "5"],
        "the merge command, which takes no --placements, --cpu, --timeout",
    ),
    ("report", ["--merge", "a.json", "b.json", "--thorough"], "which takes no --thorough"),
    # Numbers in ASCII digits alone, as the twins read their CPU.
    *[
        ("report", ["--cpu", cpu], f"--cpu: a number of at least 0, not '{cpu}'")
        for cpu in (" 1", "1 ", "\uff11", "1_0", "+1", "0x1", "\u0661")
    ],
    ("report", ["--repeat", "\xb2"], "--repeat: a number of at least 1, not"),
    ("report", ["--fail-above", "1e3", "--compare", "b.json"], "not '1e3'"),
    ("report", ["compare", "a.json"], "the following arguments are required: NEW.json"),
    ("report", ["merge", "a.json"], "merge takes two or more results files"),
    ("test", ["--bogus"], "unknown option or preset --bogus"),
    ("test", ["--jobs", "many"], "--jobs needs a positive number, not 'many'"),
    ("deps", ["--bogus"], "unknown option --bogus"),
    ("deps", ["compilers"], "unknown part compilers"),
    ("deps", ["--list", "compilers"], "unknown part compilers"),
]


class Options(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.fakes = os.path.join(self.folder.name, "bin")
        os.mkdir(self.fakes)
        self.calls = os.path.join(self.folder.name, "calls")
        for tool in ACTING:
            path = os.path.join(self.fakes, tool)
            with open(path, "w") as fake:
                fake.write(f'#!/bin/sh\necho {tool} "$@" >> {self.calls}\nexit 1\n')
            os.chmod(path, 0o755)
        self.environment = {**os.environ, "PATH": self.fakes + os.pathsep + os.environ["PATH"]}

    def tearDown(self):
        self.folder.cleanup()

    def run_script(self, script, *options, wrapper=()):
        return subprocess.run(
            [*wrapper, os.path.join(SCRIPTS, script), *options],
            capture_output=True,
            text=True,
            timeout=60,
            env=self.environment,
            stdin=subprocess.DEVNULL,
            cwd=self.folder.name,
        )

    def acted(self):
        if not os.path.exists(self.calls):
            return ""
        with open(self.calls) as calls:
            return calls.read()

    def test_help_comes_first(self):
        for (script, *command), usage, named, absent in HELP:
            for flag in ("-h", "--help"):
                with self.subTest(f"{script} {' '.join(command)} {flag}"):
                    done = self.run_script(script, *command, flag)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertTrue(
                        done.stdout.startswith(f"usage: scripts/{usage} "), done.stdout[:200]
                    )
                    for option in named:
                        self.assertIn(option, done.stdout)
                    for option in absent:
                        self.assertNotIn(option, done.stdout)
                    self.assertEqual(done.stderr, "")
                    self.assertEqual(self.acted(), "")

    def test_run_s_help_comes_first_without_python(self):
        hidden = os.path.join(self.folder.name, "not-python")
        open(hidden, "w").close()
        for flag in ("-h", "--help"):
            with self.subTest(flag):
                # /usr/bin/python3 replaced by a file that is not executable, in a
                # mount namespace of this one command's own.
                done = self.run_script(
                    "run",
                    flag,
                    wrapper=[
                        "unshare",
                        "--mount",
                        "sh",
                        "-c",
                        f'mount --bind {hidden} /usr/bin/python3 && exec "$0" "$@"',
                    ],
                )
                if "mount" in done.stderr or "unshare" in done.stderr:
                    self.skipTest(f"no mount namespace here: {done.stderr.strip()}")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith("usage: scripts/run"), done.stdout[:200])
                self.assertIn("/usr/bin/python3 is installed", done.stdout)
                self.assertEqual(self.acted(), "")

    def test_a_missing_toolchain_s_hint_is_the_line_that_deps_prints(self):
        # deps prints its apt-get line to one who is not root.
        os.chmod(self.folder.name, 0o755)
        as_user = (
            []
            if os.geteuid()
            else ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
        )
        saved = os.environ["PATH"]
        os.environ["PATH"] = self.fakes
        try:
            _, skipped = run.machine_toolchains(toolchains.names())
        finally:
            os.environ["PATH"] = saved
        for toolchain in toolchains.names():
            with self.subTest(toolchain):
                done = subprocess.run(
                    as_user + [os.path.join(SCRIPTS, "deps"), toolchain],
                    capture_output=True,
                    text=True,
                    timeout=60,
                    env=self.environment,
                    stdin=subprocess.DEVNULL,
                )
                self.assertEqual(done.returncode, 1, done.stderr)
                line = done.stderr.splitlines()[-1].strip()
                self.assertTrue(line.startswith("apt-get install -- "), done.stderr)
                self.assertTrue(skipped[toolchain].endswith(f"({line})"), skipped[toolchain])

    def test_bad_options_are_refused_before_anything_acts(self):
        for script, options, reason in BAD:
            with self.subTest(f"{script} {' '.join(options)}"):
                done = self.run_script(script, *options)
                self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertIn(reason, done.stderr)
                self.assertTrue(done.stderr.startswith(f"scripts/{script}: "), done.stderr)
                self.assertEqual(self.acted(), "")

    def test_help_and_one_line_with_a_damaged_product_table(self):
        # The scripts copied beside a product table that cannot be read.
        tree = os.path.join(self.folder.name, "tree")
        shutil.copytree(
            SCRIPTS, os.path.join(tree, "scripts"), ignore=shutil.ignore_patterns("__pycache__")
        )
        os.mkdir(os.path.join(tree, "variants"))
        table = os.path.join(tree, "variants", "deliverables.json")
        # how the table is damaged, what the one line says
        cases = [
            ("not JSON", lambda: write_text(table, '{"deliverables": [{"na'), "not JSON"),
            (
                "no deliverables",
                lambda: write_text(table, '{"deliverables": []}'),
                "no list of deliverables",
            ),
            ("missing", lambda: None, "cannot be opened"),
            ("a FIFO", lambda: os.mkfifo(table), "not a regular file"),
        ]
        for name, damage, reason in cases:
            if os.path.lexists(table):
                os.remove(table)
            damage()
            for script in ("run", "report"):
                with self.subTest(f"{name}: {script} --help"):
                    done = self.run_script(os.path.join(tree, "scripts", script), "--help")
                    self.assertEqual((done.returncode, done.stderr), (0, ""))
                    self.assertTrue(done.stdout.startswith(f"usage: scripts/{script}"), done.stdout)
                    self.assertIn("--deliverables LIST", done.stdout)
                with self.subTest(f"{name}: {script}"):
                    done = self.run_script(
                        os.path.join(tree, "scripts", script), "--out", self.folder.name
                    )
                    self.assertEqual(done.returncode, 2, done.stdout + done.stderr)
                    self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                    self.assertIn(reason, done.stderr)
                    self.assertEqual(self.acted(), "")


def write_text(path, text):
    with open(path, "w") as file:
        file.write(text)


if __name__ == "__main__":
    unittest.main()
