"""usage: crosscheck_pefile.py MESSAGE_ENTRIES LIBRARY...

Checks that the reader (the message-entries program) finds in each library
the message-table entries that Debian's pefile finds there: the same ids,
forms and stored texts."""

import subprocess
import struct
import sys
import unittest

import pefile

RT_MESSAGETABLE = 11
MESSAGE_TABLE_NAME = 1
US_ENGLISH = 0x409
IDS = range(0x80000000, 0x80000100)


def pefile_entries(path):
    pe = pefile.PE(path)
    table_type = next(e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == RT_MESSAGETABLE)
    name = next(e for e in table_type.directory.entries if e.id == MESSAGE_TABLE_NAME)
    language = next(e for e in name.directory.entries if e.id == US_ENGLISH)
    data = pe.get_data(language.data.struct.OffsetToData, language.data.struct.Size)
    lines = []
    (block_count,) = struct.unpack_from("<I", data, 0)
    for block in range(block_count):
        low, high, offset = struct.unpack_from("<III", data, 4 + 12 * block)
        for message_id in range(low, high + 1):
            length, flags = struct.unpack_from("<HH", data, offset)
            text = data[offset + 4 : offset + length]
            unit = 2 if flags & 1 else 1
            end = next(
                (
                    i
                    for i in range(0, len(text) - unit + 1, unit)
                    if text[i : i + unit] == bytes(unit)
                ),
                len(text) - len(text) % unit,
            )
            if message_id in IDS:
                lines.append(f"{message_id:08x} {'U' if unit == 2 else 'A'} {text[:end].hex()}")
            offset += length
    return sorted(lines)


class CrossCheck(unittest.TestCase):
    def test_reader_finds_what_pefile_finds(self):
        for library in LIBRARIES:
            with self.subTest(library=library):
                ours = subprocess.run(
                    [MESSAGE_ENTRIES, library], capture_output=True, text=True, check=True
                ).stdout.splitlines()
                theirs = pefile_entries(library)
                self.assertTrue(theirs)
                self.assertEqual(ours, theirs)


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    MESSAGE_ENTRIES, LIBRARIES = sys.argv[1], sys.argv[2:]
    unittest.main(argv=sys.argv[:1])
