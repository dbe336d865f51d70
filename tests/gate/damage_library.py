"""usage: damage_library.py LIBRARY OUTPUT_DIR

Writes damaged copies of a message library into OUTPUT_DIR, one file per kind
of damage, from none of which a reader may take a message. The places to
damage are found with pefile, independently of the reader under test."""

import os
import struct
import sys

import pefile

RT_MESSAGETABLE = 11


def message_table(pe):
    types = {entry.id: entry for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries}
    name = types[RT_MESSAGETABLE].directory.entries[0]
    language = name.directory.entries[0]
    return types[RT_MESSAGETABLE], name, language


def damages(image):
    pe = pefile.PE(data=image)
    resources = pe.OPTIONAL_HEADER.DATA_DIRECTORY[
        pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]
    ]
    type_entry, name_entry, language_entry = message_table(pe)
    data_entry = language_entry.data.struct
    table = pe.get_offset_from_rva(data_entry.OffsetToData)
    block_count = struct.unpack_from("<I", image, table)[0]
    blocks = [table + 4 + 12 * i for i in range(block_count)]
    first_entries = [table + struct.unpack_from("<I", image, block + 8)[0] for block in blocks]
    sections = pe.sections[0].get_file_offset()

    def patched(*changes):
        copy = bytearray(image)
        for offset, layout, value in changes:
            struct.pack_into(layout, copy, offset, value)
        return bytes(copy)

    new_header = pe.DOS_HEADER.e_lfanew
    directory_field = resources.get_file_offset()
    type_field = type_entry.struct.get_file_offset()
    name_field = name_entry.struct.get_file_offset()
    language_field = language_entry.struct.get_file_offset()
    # The name entry's own directory, with the subdirectory bit.
    names_directory = type_entry.struct.OffsetToData
    # The end of the bytes that the table's section holds: its data without
    # the file's padding.
    section = next(
        s
        for s in pe.sections
        if s.VirtualAddress <= data_entry.OffsetToData < s.VirtualAddress + s.Misc_VirtualSize
    )
    held = min(s for s in (section.Misc_VirtualSize, section.SizeOfRawData) if s)
    past_section = section.VirtualAddress + held + 1 - data_entry.OffsetToData
    return {
        "empty": b"",
        "not-a-library": b"Schwerer Fehler: kein Programmarchiv.\r\n" * 8,
        "bad-dos-magic": patched((0, "<H", 0x5858)),
        "bad-new-header": patched((0x3C, "<I", len(image) + 64)),
        "bad-signature": patched((new_header, "<I", 0x00005850)),
        "other-machine": patched((new_header + 4, "<H", 0xAA64)),
        "headers-truncated": image[: sections + 20],
        "bad-resource-rva": patched((directory_field, "<I", 0x7FFF0000)),
        "bad-resource-size": patched((directory_field + 4, "<I", 0x7FFFFFFF)),
        "no-message-table": patched((type_field, "<I", RT_MESSAGETABLE + 1)),
        "other-language": patched((language_field, "<I", 0x407)),
        "bad-subdirectory": patched((type_field + 4, "<I", 0x8000FFF0)),
        "subdirectory-loop": patched((name_field + 4, "<I", names_directory)),
        # The language's entry names a data entry outside the image.
        "bad-data-entry": patched((language_field + 4, "<I", 0x7FFF0000)),
        "bad-data-rva": patched((data_entry.get_file_offset(), "<I", 0x7FFF0000)),
        "bad-data-size": patched((data_entry.get_file_offset() + 4, "<I", 0x7FFFFFFF)),
        "table-past-section": patched((data_entry.get_file_offset() + 4, "<I", past_section)),
        # The language's entry names its data entry as a directory.
        "language-subdirectory": patched(
            (language_field + 4, "<I", language_entry.struct.OffsetToData | 0x80000000)
        ),
        "truncated": image[: table + 8],
        "bad-block-count": patched((table, "<I", 0xFFFFFFFF)),
        "bad-block-offset": patched(*[(block + 8, "<I", 0x7FFFFFF0) for block in blocks]),
        "zero-length-entry": patched(*[(entry, "<H", 0) for entry in first_entries]),
        "overlong-entry": patched(*[(entry, "<H", 0xFFFC) for entry in first_entries]),
    }


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    library, output = sys.argv[1:]
    with open(library, "rb") as file:
        image = file.read()
    os.makedirs(output, exist_ok=True)
    for name, damaged in damages(image).items():
        with open(os.path.join(output, name + ".dll"), "wb") as file:
            file.write(damaged)


if __name__ == "__main__":
    main()
