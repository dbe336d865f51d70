"""usage: hostile_libraries.py ANSI_LIBRARY UTF16_LIBRARY OUTPUT_DIR

Writes message libraries with hostile message tables or headers into
OUTPUT_DIR, one file per case, made from the German libraries (ANSI and
UTF-16) by putting another message table in the place of theirs, or by
changing the headers and sections around their own. hostile_libraries.CASES says
what a reader must make of each: the texts of the gate's messages, None for
a message that counts as missing. The places to change are found with
pefile, independently of the reader under test."""

import os
import struct
import sys

import pefile

import refusal_texts

RT_MESSAGETABLE = 11
ID_BASE = 0x80000000
SECTION_ALIGNMENT = 0x1000
FILE_ALIGNMENT = 0x200
# The size of the largest library that a reader takes.
LIBRARY_CAPACITY = 1 << 20


def ansi(text):
    """An ANSI entry's bytes: the text, its zero, padding to four bytes."""
    data = text.encode("cp1252") + b"\0"
    data += b"\0" * (-len(data) % 4)
    return struct.pack("<HH", 4 + len(data), 0) + data


def utf16(text):
    data = text.encode("utf-16-le") + b"\0\0"
    data += b"\0" * (-len(data) % 4)
    return struct.pack("<HH", 4 + len(data), 1) + data


def table(blocks):
    """A message table from (low, high, entries) blocks, the entries of each
    block following the block headers in order; an entry is its bytes."""
    header_size = 4 + 12 * len(blocks)
    headers = struct.pack("<I", len(blocks))
    body = b""
    for low, high, entries in blocks:
        headers += struct.pack("<III", ID_BASE + low, ID_BASE + high, header_size + len(body))
        body += b"".join(entries)
    return headers + body


def shared_entries(size):
    """A table of about size bytes whose many blocks all name the same
    entries: a check that walks every block's entries takes blocks x entries
    steps."""
    entry = ansi("Q")
    entry_count = size // 2 // len(entry)
    block_count = (size - size // 2) // 12
    header_size = 4 + 12 * block_count
    blocks = struct.pack("<III", ID_BASE, ID_BASE + entry_count - 1, header_size) * block_count
    return struct.pack("<I", block_count) + blocks + entry * entry_count


class Library:
    """A library whose message table is replaced; the table stays where it
    was, at the end of the resource section, which grows to hold it."""

    def __init__(self, path):
        with open(path, "rb") as file:
            self.image = bytearray(file.read())
        pe = pefile.PE(data=bytes(self.image))
        types = {entry.id: entry for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries}
        language = types[RT_MESSAGETABLE].directory.entries[0].directory.entries[0]
        self.data_entry = language.data.struct.get_file_offset()
        self.table_rva = language.data.struct.OffsetToData
        self.section = next(
            s
            for s in pe.sections
            if s.VirtualAddress <= self.table_rva < s.VirtualAddress + s.Misc_VirtualSize
        )
        if self.section is not pe.sections[-1]:
            raise SystemExit("hostile_libraries.py: the message table is not in the last section")
        self.size_of_image = pe.OPTIONAL_HEADER.get_field_absolute_offset("SizeOfImage")
        self.resource_size = (
            pe.OPTIONAL_HEADER.DATA_DIRECTORY[
                pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]
            ].get_file_offset()
            + 4
        )
        self.field = pe.OPTIONAL_HEADER.get_field_absolute_offset
        self.sections = pe.sections
        self.section_count = pe.FILE_HEADER.get_field_absolute_offset("NumberOfSections")
        self.section_table = pe.sections[0].get_file_offset()

    def with_fields(self, *changes):
        """The library with header fields changed: (optional header field's
        name, or (section field's name, section), value)."""
        image = bytearray(self.image)
        for field, value in changes:
            if isinstance(field, tuple):
                name, section = field
                offset = section.get_field_absolute_offset(name)
            else:
                offset = self.field(field)
            struct.pack_into("<I", image, offset, value)
        return bytes(image)

    def with_sections(self, count, first=2 * SECTION_ALIGNMENT, image_size=None, added_first=False):
        """The library with count sections: those from address first on (by
        default the code section goes, so that the longer section table lies
        below the first section left), and sections without file data at the
        addresses after them, listed after the kept ones or, with added_first,
        right after the first kept one. The image's size covers them all, or
        is image_size."""
        kept = [s for s in self.sections if s.VirtualAddress >= first]
        table_end = self.section_table + 40 * count
        headers_size = -(-table_end // FILE_ALIGNMENT) * FILE_ALIGNMENT
        kept_entries = []
        data = b""
        for section in kept:
            entry = bytearray(section.__pack__())
            struct.pack_into("<I", entry, 20, headers_size + len(data))
            kept_entries.append(bytes(entry))
            data += self.image[
                section.PointerToRawData : section.PointerToRawData + section.SizeOfRawData
            ]
        address = kept[-1].VirtualAddress + SECTION_ALIGNMENT
        added = b""
        for number in range(count - len(kept)):
            name = (".e%d" % number).encode().ljust(8, b"\0")
            added += name + struct.pack("<IIIIIIHHI", 16, address, 0, 0, 0, 0, 0, 0, 0x40000040)
            address += SECTION_ALIGNMENT
        if added_first:
            entries = kept_entries[0] + added + b"".join(kept_entries[1:])
        else:
            entries = b"".join(kept_entries) + added
        image = bytearray(self.image[: self.section_table])
        image += entries + b"\0" * (headers_size - table_end) + data
        struct.pack_into("<H", image, self.section_count, count)
        struct.pack_into("<I", image, self.field("SizeOfHeaders"), headers_size)
        struct.pack_into("<I", image, self.size_of_image, image_size or address)
        return bytes(image)

    def with_table(self, data, runs_to_end=False):
        """The library with data as its message table. With runs_to_end the
        section ends, in the file and mapped, where the table does, so that
        a read past the table's end leaves the image."""
        section = self.section
        start = self.table_rva - section.VirtualAddress
        virtual_size = start + len(data)
        if runs_to_end:
            virtual_size = -(-virtual_size // SECTION_ALIGNMENT) * SECTION_ALIGNMENT
            data += b"X" * (virtual_size - start - len(data))
        raw_size = -(-virtual_size // FILE_ALIGNMENT) * FILE_ALIGNMENT
        image = bytearray(self.image[: section.PointerToRawData + start])
        image += data + b"\0" * (raw_size - virtual_size)
        header = section.get_file_offset()
        struct.pack_into("<I", image, header + 8, virtual_size)
        struct.pack_into("<I", image, header + 16, raw_size)
        struct.pack_into("<I", image, self.data_entry + 4, len(data))
        struct.pack_into("<I", image, self.resource_size, virtual_size)
        mapped_end = section.VirtualAddress + virtual_size
        struct.pack_into(
            "<I", image, self.size_of_image, -(-mapped_end // SECTION_ALIGNMENT) * SECTION_ALIGNMENT
        )
        return bytes(image)


GERMAN = {
    23: "Schwerer Fehler: Falscher Prozessor.",
    24: "Zulaessig: %s.",
    47: "Intel(R)-Prozessoren",
    49: "Schwerer Fehler: Falsches System.",
    50: "Bitte das System pruefen.",
}


# The texts of the libraries that keep the German library's table.
OWN_TEXTS = refusal_texts.GERMAN_TEXTS


def texts(**changes):
    """The gate's messages as a reader must give them: the German texts with
    the changes (m23=None: message 23 is missing)."""
    result = dict(GERMAN)
    for key, value in changes.items():
        result[int(key[1:])] = value
    return result


def german_blocks(entry, **changes):
    """The German texts in three blocks, each entry made by entry from the
    text, or given as bytes in changes."""

    def made(number):
        value = changes.get("m%d" % number, GERMAN[number])
        return value if isinstance(value, bytes) else entry(value)

    return [(23, 24, [made(23), made(24)]), (47, 47, [made(47)]), (49, 50, [made(49), made(50)])]


def unterminated(entry, text):
    """An entry whose text fills it and has no terminating zero."""
    if entry is ansi:
        return struct.pack("<HH", 4 + len(text), 0) + text.encode("cp1252")
    return struct.pack("<HH", 4 + 2 * len(text), 1) + text.encode("utf-16-le")


# name: (source library "ansi" or "utf16", how the table is made, expected
# texts or None where the file counts as no library)
CASES = {
    "plain": ("ansi", lambda library: library.with_table(table(german_blocks(ansi))), texts()),
    # The table and the last text run to the end of the mapped image; message
    # 23 sits there, named first by a block of its own.
    "unterminated-ansi": (
        "ansi",
        lambda library: library.with_table(unterminated_at_end(ansi), runs_to_end=True),
        texts(m23=None),
    ),
    "unterminated-utf16": (
        "utf16",
        lambda library: library.with_table(unterminated_at_end(utf16), runs_to_end=True),
        texts(m23=None),
    ),
    # An entry of its header alone, an entry of its zero alone.
    "empty-entries": (
        "ansi",
        lambda library: library.with_table(
            table(
                german_blocks(ansi, m23=struct.pack("<HH", 4, 0), m47=struct.pack("<HHI", 8, 0, 0))
            )
        ),
        texts(m23=None, m47=None),
    ),
    "zero-length-walk": (
        "ansi",
        lambda library: library.with_table(
            table(german_blocks(ansi, m23=struct.pack("<HH", 0, 0)))
        ),
        texts(m23=None, m24=None),
    ),
    "lone-percent": (
        "ansi",
        lambda library: library.with_table(
            table(german_blocks(ansi, m23="Fehler zu 100%", m49="%"))
        ),
        texts(m23=None, m49=None),
    ),
    "line-end-only": (
        "ansi",
        lambda library: library.with_table(table(german_blocks(ansi, m23="\r\n", m49="%n"))),
        texts(m23=None, m49=None),
    ),
    "line-end-only-utf16": (
        "utf16",
        lambda library: library.with_table(table(german_blocks(utf16, m23="\r\n"))),
        texts(m23=None),
    ),
    # The block of 49 and 50 names them backwards: neither is in the table.
    "block-backwards": (
        "ansi",
        lambda library: library.with_table(
            table(german_blocks(ansi)[:2] + [(50, 49, [ansi(GERMAN[49]), ansi(GERMAN[50])])])
        ),
        texts(m49=None, m50=None),
    ),
    # Message 24 without a conversion is a format all the same.
    "no-conversion": (
        "ansi",
        lambda library: library.with_table(table(german_blocks(ansi, m24="Erlaubt: 100%%."))),
        texts(m24="Erlaubt: 100%%."),
    ),
    # A later block naming a message again does not count.
    "named-twice": (
        "ansi",
        lambda library: library.with_table(
            table(german_blocks(ansi) + [(23, 23, [ansi("Zweimal")])])
        ),
        texts(),
    ),
    "shared-entries-1mb": (
        "ansi",
        lambda library: library.with_table(shared_entries(LIBRARY_CAPACITY - 0x1000)),
        {n: "Q" for n in GERMAN},
    ),
    "shared-entries-4mb": (
        "ansi",
        lambda library: library.with_table(shared_entries(4 * LIBRARY_CAPACITY)),
        None,
    ),
    # Texts of 511, 512 and 513 characters: each is cut to 511, which with
    # its terminating zero fills the buffer.
    "texts-511-512-513": (
        "ansi",
        lambda library: library.with_table(
            table(german_blocks(ansi, m23="a" * 512, m47="p" * 513, m49="b" * 511, m50="c" * 512))
        ),
        texts(m23="a" * 512, m47="p" * 513, m49="b" * 511, m50="c" * 512),
    ),
    # The last UTF-16 entry, of odd size and without its terminator, ends
    # the table, which ends where the file's padding begins.
    "utf16-odd-at-end": (
        "utf16",
        lambda library: library.with_table(odd_utf16_at_end()),
        texts(m23=None),
    ),
    # Libraries that the system's loader maps or refuses by their headers,
    # with their own table: the German library's texts.
    "sections-96": ("ansi", lambda library: library.with_sections(96), OWN_TEXTS),
    "sections-97": ("ansi", lambda library: library.with_sections(97), None),
    "sections-beyond-image-size": (
        "ansi",
        lambda library: library.with_sections(4, image_size=resource_end(library)),
        None,
    ),
    # The loader reads the section table from the mapped headers, where the
    # first section's data follows them: each section's address, sizes and
    # file offset must lie below it. Here the resource section's lie above.
    "table-below-first-section": (
        "ansi",
        lambda library: library.with_sections(93, first=0),
        OWN_TEXTS,
    ),
    "table-over-first-section": (
        "ansi",
        lambda library: library.with_sections(94, first=0, added_first=True),
        None,
    ),
    "image-size-exact": (
        "ansi",
        lambda library: library.with_fields(("SizeOfImage", resource_end(library))),
        OWN_TEXTS,
    ),
    # The loader maps the section's last page, but nothing beyond the size
    # counts.
    "image-size-short": (
        "ansi",
        lambda library: library.with_fields(("SizeOfImage", resource_end(library) - 1)),
        None,
    ),
    "image-size-below-section": (
        "ansi",
        lambda library: library.with_fields(("SizeOfImage", library.section.VirtualAddress)),
        None,
    ),
    "file-alignment-zero": (
        "ansi",
        lambda library: library.with_fields(("FileAlignment", 0)),
        OWN_TEXTS,
    ),
    # Mapped as it lies in the file, which needs equal alignments and each
    # section at its file offset.
    "flat-file-alignment-zero": (
        "ansi",
        lambda library: library.with_fields(("SectionAlignment", 0x200), ("FileAlignment", 0)),
        None,
    ),
    # The loader takes the section's data from the start of its sector.
    "raw-offset-in-sector": (
        "ansi",
        lambda library: library.with_fields(
            (("PointerToRawData", library.section), library.section.PointerToRawData + 0x10),
            (("SizeOfRawData", library.section), library.section.SizeOfRawData - 0x10),
        ),
        OWN_TEXTS,
    ),
}


def resource_end(library):
    """Where the resource section's data ends in the mapped image."""
    return library.section.VirtualAddress + library.section.Misc_VirtualSize


def odd_utf16_at_end():
    """The German table in UTF-16 with message 23 last: an entry of odd size
    whose last byte is a zero after its last whole character."""
    blocks = [(24, 24, [utf16(GERMAN[24])]), (47, 47, [utf16(GERMAN[47])])]
    blocks += [(49, 50, [utf16(GERMAN[49]), utf16(GERMAN[50])])]
    text = "Ohne Ende".encode("utf-16-le") + b"\0"
    blocks.append((23, 23, [struct.pack("<HH", 4 + len(text), 1) + text]))
    return table(blocks)


def unterminated_at_end(entry):
    """The German table with message 23 last: its block is named first, its
    entry lies after all others and has no terminating zero."""
    blocks = [
        (23, 23, [unterminated(entry, "Ohne Ende")]),
        (24, 24, [entry(GERMAN[24])]),
        (47, 47, [entry(GERMAN[47])]),
        (49, 50, [entry(GERMAN[49]), entry(GERMAN[50])]),
    ]
    header_size = 4 + 12 * len(blocks)
    # The entries in the order 24, 47, 49, 50, 23.
    order = blocks[1:] + blocks[:1]
    offsets = {}
    body = b""
    for low, _, entries in order:
        offsets[low] = header_size + len(body)
        body += b"".join(entries)
    headers = struct.pack("<I", len(blocks))
    for low, high, _ in blocks:
        headers += struct.pack("<III", ID_BASE + low, ID_BASE + high, offsets[low])
    return headers + body


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sources = {"ansi": Library(sys.argv[1]), "utf16": Library(sys.argv[2])}
    output = sys.argv[3]
    os.makedirs(output, exist_ok=True)
    for name, (source, make, _) in CASES.items():
        with open(os.path.join(output, name + ".dll"), "wb") as file:
            file.write(make(sources[source]))


if __name__ == "__main__":
    main()
