"""usage: pe_headers.py BIN_DIR MANIFEST

Reads the headers and resources of the six Windows executables in BIN_DIR:
64-bit console programs for Windows 6.0 with the wide-character entry that
export nothing, import from KERNEL32.dll and msvcrt.dll alone, keep their debug
information in a file beside them, and carry MANIFEST (the source of the
embedded manifest) exactly where it belongs."""

import os
import struct
import sys
import unittest
import xml.etree.ElementTree as ElementTree
import zlib

import pefile

from deliverables import DELIVERABLES

PLATFORM_IMPORTS = {
    "GetCurrentThread",
    "GetCurrentProcess",
    "SetThreadAffinityMask",
    "SetPriorityClass",
    "SetThreadPriority",
    "QueryPerformanceCounter",
    "QueryPerformanceFrequency",
}
GATE_IMPORTS = {"GetThreadLocale", "LoadLibraryExA", "FormatMessageA", "LocalFree"}

RT_MANIFEST = 24
LANGUAGE_US_ENGLISH = 1033
IMAGE_FILE_MACHINE_AMD64 = 0x8664
IMAGE_SUBSYSTEM_WINDOWS_CUI = 3
ASM_V1 = "{urn:schemas-microsoft-com:asm.v1}"
ASM_V3 = "{urn:schemas-microsoft-com:asm.v3}"


def section_names(data, pe):
    """The sections by name; names longer than eight characters live in the
    COFF string table and the header holds "/offset"."""
    header = pe.FILE_HEADER
    table = header.PointerToSymbolTable + 18 * header.NumberOfSymbols
    names = {}
    for section in pe.sections:
        name = section.Name.rstrip(b"\0").decode()
        if name.startswith("/"):
            start = table + int(name[1:])
            name = data[start : data.index(b"\0", start)].decode()
        names[name] = section
    return names


def resources(pe):
    """(type, identifier, language, code page, bytes) of every resource."""
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return []
    found = []
    for kind in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for name in kind.directory.entries:
            for language in name.directory.entries:
                entry = language.data.struct
                found.append(
                    (
                        kind.id,
                        name.id,
                        language.id,
                        entry.CodePage,
                        pe.get_data(entry.OffsetToData, entry.Size),
                    )
                )
    return found


class Executable:
    def __init__(self, deliverable, has_manifest, gated):
        self.deliverable = deliverable
        self.path = os.path.join(BIN_DIR, deliverable + ".exe")
        with open(self.path, "rb") as executable:
            self.data = executable.read()
        self.pe = pefile.PE(data=self.data)
        self.has_manifest = has_manifest
        self.gated = gated


class Executables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.executables = [
            Executable(name, deliverable.manifest, deliverable.gated)
            for name, deliverable in DELIVERABLES.items()
        ]

    def test_64_bit_console_program_for_windows_6_0(self):
        for exe in self.executables:
            with self.subTest(exe.deliverable):
                header = exe.pe.OPTIONAL_HEADER
                self.assertEqual(exe.pe.FILE_HEADER.Machine, IMAGE_FILE_MACHINE_AMD64)
                self.assertEqual(header.Magic, pefile.OPTIONAL_HEADER_MAGIC_PE_PLUS)
                self.assertTrue(exe.pe.is_exe())
                self.assertEqual(header.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_CUI)
                self.assertEqual(
                    (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion), (6, 0)
                )
                self.assertEqual(
                    (header.MajorSubsystemVersion, header.MinorSubsystemVersion), (6, 0)
                )

    def test_nothing_exported(self):
        for exe in self.executables:
            with self.subTest(exe.deliverable):
                export = exe.pe.OPTIONAL_HEADER.DATA_DIRECTORY[
                    pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]
                ]
                self.assertEqual((export.VirtualAddress, export.Size), (0, 0))

    def test_imports_from_kernel32_and_msvcrt_alone(self):
        for exe in self.executables:
            with self.subTest(exe.deliverable):
                imports = {
                    entry.dll.decode().lower(): {symbol.name.decode() for symbol in entry.imports}
                    for entry in exe.pe.DIRECTORY_ENTRY_IMPORT
                }
                self.assertEqual(set(imports), {"kernel32.dll", "msvcrt.dll"})
                # The platform layer calls kernel32 itself.
                self.assertLessEqual(PLATFORM_IMPORTS, imports["kernel32.dll"])
                # The message library is the gate's alone.
                if exe.gated:
                    self.assertLessEqual(GATE_IMPORTS, imports["kernel32.dll"])
                else:
                    self.assertEqual(GATE_IMPORTS & imports["kernel32.dll"], set())
                # The start-up of the wide entry collects the arguments as wide strings.
                self.assertIn("__wgetmainargs", imports["msvcrt.dll"])
                self.assertNotIn("__getmainargs", imports["msvcrt.dll"])
                # A library opened by LoadLibraryA would have its entry point run.
                self.assertNotIn("LoadLibraryA", imports["kernel32.dll"])

    def test_manifest_exactly_where_it_belongs(self):
        with open(MANIFEST, "rb") as source:
            manifest = source.read()
        for exe in self.executables:
            with self.subTest(exe.deliverable):
                found = resources(exe.pe)
                directory = exe.pe.OPTIONAL_HEADER.DATA_DIRECTORY[
                    pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]
                ]
                if exe.has_manifest:
                    self.assertEqual(
                        [resource[:3] for resource in found],
                        [(RT_MANIFEST, 1, LANGUAGE_US_ENGLISH)],
                    )
                    self.assertEqual(found[0][4], manifest)
                else:
                    self.assertEqual(found, [])
                    self.assertEqual(directory.Size, 0)

    def test_manifest_holds_the_trust_information_alone(self):
        with open(MANIFEST, "rb") as source:
            text = source.read()
        self.assertFalse(text.startswith(b"\xef\xbb\xbf"))
        text.decode("utf-8")
        self.assertIn(b'encoding="UTF-8"', text.splitlines()[0])
        root = ElementTree.fromstring(text)
        self.assertEqual(
            [element.tag for element in root.iter()],
            [
                ASM_V1 + "assembly",
                ASM_V3 + "trustInfo",
                ASM_V3 + "security",
                ASM_V3 + "requestedPrivileges",
                ASM_V3 + "requestedExecutionLevel",
            ],
        )
        level = root.find(".//" + ASM_V3 + "requestedExecutionLevel")
        self.assertEqual(level.attrib, {"level": "asInvoker", "uiAccess": "false"})

    def test_debug_information_in_the_file_named_by_the_debug_link(self):
        for exe in self.executables:
            with self.subTest(exe.deliverable):
                names = section_names(exe.data, exe.pe)
                self.assertEqual([name for name in names if name.startswith(".debug")], [])
                link = names[".gnu_debuglink"].get_data()
                debug_name = link[: link.index(b"\0")].decode()
                self.assertEqual(debug_name, exe.deliverable + ".exe.debug")
                # The name is followed by the debug file's CRC-32, 4-byte aligned.
                crc = struct.unpack_from("<I", link, (len(debug_name) + 4) & ~3)[0]
                with open(os.path.join(BIN_DIR, debug_name), "rb") as debug_file:
                    debug = debug_file.read()
                self.assertEqual(crc, zlib.crc32(debug))
                self.assertIn(".debug_info", section_names(debug, pefile.PE(data=debug)))


if __name__ == "__main__":
    BIN_DIR, MANIFEST = sys.argv[1:3]
    unittest.main(argv=sys.argv[:1])
