"""usage: files_test.py [--objdump OBJDUMP] [--readelf READELF] [--suffix SUFFIX] BIN_DIR

Checks the six built executables as files: the runtime linkage of the ELF
executables (tavik fully static, the others needing the shared C library
alone), which of the program's texts each contains, and that each has its
debug information split off into NAME.debug beside it, linked by name and
checksum."""

import argparse
import os
import re
import subprocess
import sys
import unittest
import zlib

from deliverables import DELIVERABLES

DIRECTIVE_TEXTS = [b"Unroll(0)", b"novector"]
INTRODUCTION_TEXTS = [b"Benchprogramm", b"Compilerinfo:", b"Inline-Funktionen"]
ELF_MAGIC = b"\x7fELF"


def output(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def path(name):
    return os.path.join(BIN_DIR, name + SUFFIX)


def section_names(file):
    return set(re.findall(r"^\s*\d+ (\S+)", output(OBJDUMP, "-h", file), re.MULTILINE))


def section_contents(file, section):
    rows = re.findall(
        r"^ [0-9a-f]+ (.{35})", output(OBJDUMP, "-s", "-j", section, file), re.MULTILINE
    )
    return bytes.fromhex("".join(rows).replace(" ", ""))


class Files(unittest.TestCase):
    def test_runtime_linkage(self):
        for name, deliverable in DELIVERABLES.items():
            with self.subTest(deliverable=name):
                with open(path(name), "rb") as file:
                    if file.read(4) != ELF_MAGIC:
                        self.skipTest("not an ELF executable")
                headers = output(READELF, "--program-headers", "--wide", path(name))
                needed = re.findall(
                    r"\(NEEDED\)\s+Shared library: \[(.+)\]",
                    output(READELF, "--dynamic", path(name)),
                )
                interpreter = re.search(r"^\s*INTERP\s", headers, re.MULTILINE) is not None
                if deliverable.runtime == "static":
                    self.assertEqual((interpreter, needed), (False, []))
                else:
                    self.assertEqual((interpreter, needed), (True, ["libc.so.6"]))

    def test_texts_of_plan_and_introduction(self):
        for name, deliverable in DELIVERABLES.items():
            with self.subTest(deliverable=name):
                with open(path(name), "rb") as file:
                    content = file.read()
                for text in DIRECTIVE_TEXTS:
                    self.assertEqual(text in content, deliverable.plan == "extended", text)
                for text in INTRODUCTION_TEXTS:
                    self.assertEqual(text in content, deliverable.introduction, text)

    def test_debug_information_is_split_off(self):
        for name in DELIVERABLES:
            with self.subTest(deliverable=name):
                executable, debug = path(name), path(name) + ".debug"
                sections = section_names(executable)
                self.assertIn(".gnu_debuglink", sections)
                self.assertEqual([s for s in sections if s.startswith(".debug_")], [])
                self.assertIn(".debug_info", section_names(debug))
                link = section_contents(executable, ".gnu_debuglink")
                linked_name, _, _ = link.partition(b"\0")
                self.assertEqual(linked_name.decode(), os.path.basename(debug))
                with open(debug, "rb") as file:
                    self.assertEqual(int.from_bytes(link[-4:], "little"), zlib.crc32(file.read()))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(usage=__doc__.split("\n\n")[0][len("usage: ") :])
    parser.add_argument("--objdump", default="objdump")
    parser.add_argument("--readelf", default="readelf")
    parser.add_argument("--suffix", default="")
    parser.add_argument("bin_dir")
    options = parser.parse_args()
    BIN_DIR, OBJDUMP, READELF, SUFFIX = (
        options.bin_dir,
        options.objdump,
        options.readelf,
        options.suffix,
    )
    unittest.main(argv=sys.argv[:1])
