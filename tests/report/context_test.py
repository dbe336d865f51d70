"""usage: context_test.py

The report's context on fake commands: compilers, linkers and Wine that stand
first on PATH and print what the real ones would, or garbage, or nothing; a
git tree made here, clean, with a tracked file changed, or no tree at all."""

import os
import shutil
import subprocess
import tempfile
import unittest

from reporting.machine import context
from reporting.runs import toolchains

GIT = ["git", "-c", "user.name=test", "-c", "user.email=test@example.org"]
GCC_VERSION = "g++-12 (Debian 12.2.0-14) 12.2.0"
CLANG_VERSION = "Debian clang version 19.1.4"
MINGW_VERSION = "x86_64-w64-mingw32-g++-posix (GCC) 12-posix"
# A compiler's answer to --version and to -Wl,--version: the linker's line
# comes after the driver's own; the fake says LLD only where asked for lld.
COMPILER = """#!/bin/sh
case "$*" in
--version) printf '%s\\nCopyright (C) 2022\\n' "$VERSION" ;;
*-fuse-ld=lld*-Wl,--version*)
    printf 'collect2 version 12\\nLLD 19.1.4 (compatible with GNU linkers)\\n' ;;
*-Wl,--version*) printf 'collect2 version 12\\nGNU ld (GNU Binutils for Debian) 2.40\\n' ;;
esac
"""


def write_program(folder, name, text):
    path = os.path.join(folder, name)
    with open(path, "w") as program:
        program.write(text)
    os.chmod(path, 0o755)


class Context(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.addCleanup(self.folder.cleanup)
        self.bin = os.path.join(self.folder.name, "bin")
        os.mkdir(self.bin)
        for toolchain, version in (
            ("gcc", GCC_VERSION),
            ("clang", CLANG_VERSION),
            ("mingw", MINGW_VERSION),
        ):
            text = COMPILER.replace('"$VERSION"', f"'{version}'")
            write_program(self.bin, toolchains.get(toolchain).compiler, text)
        write_program(self.bin, "wine", "#!/bin/sh\necho 'wine-8.0 (Debian 8.0~repack-4)'\n")
        path = os.environ["PATH"]
        self.addCleanup(os.environ.__setitem__, "PATH", path)
        os.environ["PATH"] = self.bin + os.pathsep + path
        os.symlink(shutil.which("git"), os.path.join(self.bin, "git"))
        self.tree = os.path.join(self.folder.name, "tree")
        os.mkdir(self.tree)

    def commit_tree(self):
        with open(os.path.join(self.tree, "file"), "w") as file:
            file.write("one\n")
        for step in (["init", "-q"], ["add", "file"], ["commit", "-q", "-m", "one"]):
            subprocess.run([*GIT, "-C", self.tree, *step], check=True, timeout=60)
        done = subprocess.run(
            ["git", "-C", self.tree, "rev-parse", "HEAD"],
            capture_output=True,
            text=True,
            check=True,
            timeout=60,
        )
        return done.stdout.strip()

    def test_names_each_toolchains_compiler_and_the_linker_it_uses(self):
        found = context.gather(self.tree, ["gcc", "clang", "mingw"])
        self.assertEqual(
            found["toolchains"],
            {
                "gcc": {
                    "compiler": GCC_VERSION,
                    "linker": "GNU ld (GNU Binutils for Debian) 2.40",
                },
                "clang": {
                    "compiler": CLANG_VERSION,
                    "linker": "LLD 19.1.4 (compatible with GNU linkers)",
                },
                "mingw": {
                    "compiler": MINGW_VERSION,
                    "linker": "GNU ld (GNU Binutils for Debian) 2.40",
                },
            },
        )
        self.assertEqual(found["wine"], "wine-8.0 (Debian 8.0~repack-4)")
        self.assertEqual(found["kernel"].split()[0], os.uname().sysname)
        self.assertRegex(found["date"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$")

    def test_the_commit_and_whether_tracked_files_changed(self):
        head = self.commit_tree()
        # what is done to the tree, one change after the other; commit, modified
        cases = [
            ("clean", None, head, False),
            ("an untracked file", ("new", "new\n"), head, False),
            ("a tracked file changed", ("file", "two\n"), head, True),
        ]
        for name, change, commit, modified in cases:
            with self.subTest(name):
                if change:
                    with open(os.path.join(self.tree, change[0]), "a") as file:
                        file.write(change[1])
                found = context.gather(self.tree, [])
                self.assertEqual((found["commit"], found["modified"]), (commit, modified))
                self.assertEqual(found["toolchains"], {})
                self.assertIsNone(found["wine"])

    def test_what_cannot_be_asked_is_left_empty(self):
        # the fake compiler and Wine (None: not there), what gcc's compiler, linker and Wine say
        cases = [
            ("missing", None, "", "", ""),
            ("silent", "#!/bin/sh\nexit 0\n", "", "", ""),
            ("failing", "#!/bin/sh\necho 'no such option' >&2\nexit 1\n", "no such option", "", ""),
            ("flooding", "#!/bin/sh\nprintf '%0500d\\n' 0\n", "0" * 200, "", ""),
        ]
        for name, text, compiler, linker, wine in cases:
            with self.subTest(name):
                for program in (toolchains.get("gcc").compiler, "wine"):
                    path = os.path.join(self.bin, program)
                    if os.path.exists(path):
                        os.remove(path)
                    if text is not None:
                        write_program(self.bin, program, text)
                # Nothing else on PATH but git, and the folder is no git tree.
                os.environ["PATH"] = self.bin
                found = context.gather(self.folder.name, ["gcc", "mingw"])
                gcc = found["toolchains"]["gcc"]
                self.assertEqual(
                    (gcc["compiler"], gcc["linker"], found["wine"]), (compiler, linker, wine)
                )
                self.assertEqual((found["commit"], found["modified"]), (None, None))


if __name__ == "__main__":
    unittest.main()
