#include "pe_message_table.h"

#include <cstring>

namespace
{

constexpr std::uint16_t DOS_MAGIC = 0x5a4d;
constexpr std::uint64_t DOS_HEADER_SIZE = 64;
constexpr std::uint64_t NEW_HEADER_POINTER = 0x3c;
constexpr std::uint32_t PE_SIGNATURE = 0x00004550;
constexpr std::uint64_t FILE_HEADER_SIZE = 20;
constexpr std::uint16_t PE32_MAGIC = 0x10b;
constexpr std::uint16_t PE32_PLUS_MAGIC = 0x20b;
constexpr std::uint16_t MACHINE_I386 = 0x14c;
constexpr std::uint16_t MACHINE_AMD64 = 0x8664;
constexpr std::uint64_t SECTION_HEADER_SIZE = 40;
// Name, sizes, address and file offset.
constexpr std::uint64_t SECTION_READ_SIZE = 24;
constexpr std::uint32_t RESOURCE_DIRECTORY = 2;
// The system's loader maps no image with more sections.
constexpr std::uint16_t MAXIMUM_SECTIONS = 96;
// It maps a section's file data from the start of the 512-byte sector that
// holds its first byte, and whole pages.
constexpr std::uint64_t SECTOR_MASK = 0x1ff;
constexpr std::uint64_t PAGE_MASK = 0xfff;

constexpr std::uint32_t RT_MESSAGETABLE = 11;
constexpr std::uint32_t MESSAGE_TABLE_NAME = 1;
constexpr std::uint32_t SUBDIRECTORY = 0x80000000;
constexpr std::uint64_t DIRECTORY_HEADER_SIZE = 16;
constexpr std::uint64_t DIRECTORY_ENTRY_SIZE = 8;

constexpr std::uint64_t MESSAGE_BLOCK_SIZE = 12;
constexpr std::uint64_t MESSAGE_ENTRY_HEADER_SIZE = 4;
constexpr std::uint16_t MESSAGE_ENTRY_UTF16 = 1;

struct bytes {
    const unsigned char *data;
    std::uint64_t size;
};

bool within(bytes range, std::uint64_t offset, std::uint64_t length)
{
    return offset <= range.size && length <= range.size - offset;
}

bool read16(bytes range, std::uint64_t offset, std::uint16_t *value)
{
    if (!within(range, offset, 2))
        return false;
    *value = static_cast<std::uint16_t>(range.data[offset] | range.data[offset + 1] << 8);
    return true;
}

bool read32(bytes range, std::uint64_t offset, std::uint32_t *value)
{
    if (!within(range, offset, 4))
        return false;
    *value = 0;
    for (int i = 3; i >= 0; --i)
        *value = *value << 8 | range.data[offset + static_cast<std::uint64_t>(i)];
    return true;
}

struct pe_headers {
    std::uint64_t section_table;
    std::uint16_t section_count;
    std::uint32_t resource_rva;
    std::uint32_t resource_size;
    std::uint32_t size_of_image;
    std::uint32_t section_alignment;
    std::uint32_t file_alignment;
};

struct section_header {
    std::uint32_t virtual_size, virtual_address, raw_size, raw_offset;
};

bool read_section(bytes image, const pe_headers &headers, std::uint64_t index,
                  section_header *section)
{
    std::uint64_t header = headers.section_table + index * SECTION_HEADER_SIZE;
    return read32(image, header + 8, &section->virtual_size) &&
           read32(image, header + 12, &section->virtual_address) &&
           read32(image, header + 16, &section->raw_size) &&
           read32(image, header + 20, &section->raw_offset);
}

// An image whose section alignment is less than a page is mapped as it lies
// in the file, every section at its file offset.
bool mapped_flat(const pe_headers &headers)
{
    return (headers.section_alignment & PAGE_MASK) != 0;
}

constexpr std::uint64_t round_up(std::uint64_t value, std::uint64_t mask)
{
    return (value + mask) & ~mask;
}

bool read_headers(bytes image, pe_headers *headers)
{
    std::uint16_t dos_magic;
    std::uint32_t new_header;
    if (!within(image, 0, DOS_HEADER_SIZE) || !read16(image, 0, &dos_magic) ||
        dos_magic != DOS_MAGIC || !read32(image, NEW_HEADER_POINTER, &new_header))
        return false;
    std::uint32_t signature;
    if (!read32(image, new_header, &signature) || signature != PE_SIGNATURE)
        return false;
    std::uint64_t file_header = std::uint64_t{new_header} + 4;
    std::uint16_t optional_size;
    if (!read16(image, file_header + 2, &headers->section_count) ||
        !read16(image, file_header + 16, &optional_size))
        return false;
    std::uint64_t optional_offset = file_header + FILE_HEADER_SIZE;
    if (!within(image, optional_offset, optional_size))
        return false;
    bytes optional{image.data + optional_offset, optional_size};

    std::uint16_t magic;
    if (!read16(optional, 0, &magic))
        return false;
    // The system finds no resources in an image for another processor.
    std::uint16_t machine;
    std::uint64_t directory_count_offset;
    if (!read16(image, file_header, &machine))
        return false;
    if (magic == PE32_MAGIC && machine == MACHINE_I386)
        directory_count_offset = 92;
    else if (magic == PE32_PLUS_MAGIC && machine == MACHINE_AMD64)
        directory_count_offset = 108;
    else
        return false;
    std::uint32_t directory_count;
    if (!read32(optional, directory_count_offset, &directory_count) ||
        !read32(optional, 32, &headers->section_alignment) ||
        !read32(optional, 36, &headers->file_alignment) ||
        !read32(optional, 56, &headers->size_of_image))
        return false;
    headers->resource_rva = 0;
    headers->resource_size = 0;
    std::uint64_t resource_directory = directory_count_offset + 4 + 8 * RESOURCE_DIRECTORY;
    if (directory_count > RESOURCE_DIRECTORY &&
        (!read32(optional, resource_directory, &headers->resource_rva) ||
         !read32(optional, resource_directory + 4, &headers->resource_size)))
        return false;

    headers->section_table = optional_offset + optional_size;
    return headers->section_count <= MAXIMUM_SECTIONS &&
           within(image, headers->section_table, headers->section_count * SECTION_HEADER_SIZE);
}

// The length bytes at rva, if one section holds them: where the loader takes
// them from in the file, or in the mapped image at rva itself. Either way
// they are the same bytes of the file, so that a file gives one result in
// both layouts. Nothing beyond the image's size counts, though the loader
// maps whole pages.
bool section_bytes(bytes image, image_layout layout, const pe_headers &headers, std::uint32_t rva,
                   std::uint32_t length, bytes *result)
{
    if (std::uint64_t{rva} + length > headers.size_of_image)
        return false;
    for (std::uint64_t i = 0; i < headers.section_count; ++i) {
        section_header section;
        if (!read_section(image, headers, i, &section))
            return false;
        // The file pads a section's data; the padding is not part of it.
        std::uint64_t held = section.virtual_size != 0 && section.virtual_size < section.raw_size
                                 ? section.virtual_size
                                 : section.raw_size;
        if (rva < section.virtual_address)
            continue;
        std::uint64_t start = rva - section.virtual_address;
        if (start > held || length > held - start)
            continue;
        // Without a file offset the loader maps no data, only zeros.
        if (layout == FILE_LAYOUT && section.raw_offset == 0)
            return false;
        std::uint64_t file_start =
            mapped_flat(headers) ? section.raw_offset : section.raw_offset & ~SECTOR_MASK;
        std::uint64_t offset = layout == FILE_LAYOUT ? file_start + start : rva;
        if (!within(image, offset, length))
            return false;
        *result = {image.data + offset, length};
        return true;
    }
    return false;
}

// The target of the entry with the given id in the resource directory at
// offset, found as the system's loader finds it: by a binary search over the
// numbered entries on the low 16 bits of their names, and only if it is a
// subdirectory exactly where one is wanted. A search of another kind could
// settle on another entry than the system's, whose offsets were not checked.
bool directory_entry(bytes resources, std::uint64_t directory, std::uint16_t id,
                     bool want_directory, std::uint32_t *target)
{
    std::uint16_t named, numbered;
    if (!read16(resources, directory + 12, &named) || !read16(resources, directory + 14, &numbered))
        return false;
    // A count that the data cannot hold marks a damaged file.
    if (!within(resources, directory + DIRECTORY_HEADER_SIZE,
                (std::uint64_t{named} + numbered) * DIRECTORY_ENTRY_SIZE))
        return false;
    std::int64_t low = named;
    std::int64_t high = std::int64_t{named} + numbered - 1;
    while (low <= high) {
        std::int64_t middle = (low + high) / 2;
        std::uint64_t entry = directory + DIRECTORY_HEADER_SIZE +
                              static_cast<std::uint64_t>(middle) * DIRECTORY_ENTRY_SIZE;
        std::uint16_t name;
        if (!read16(resources, entry, &name) || !read32(resources, entry + 4, target))
            return false;
        if (name == id) {
            if (((*target & SUBDIRECTORY) != 0) != want_directory)
                return false;
            *target &= ~SUBDIRECTORY;
            return true;
        }
        if (name > id)
            high = middle - 1;
        else
            low = middle + 1;
    }
    return false;
}

// The length of a text up to its terminating zero, which must lie inside the
// entry: the system reads a text up to its zero whatever the entry's length.
bool terminated_size(const unsigned char *text, std::size_t size, bool utf16, std::size_t *length)
{
    std::size_t unit = utf16 ? 2 : 1;
    for (*length = 0; *length + unit <= size; *length += unit)
        if (text[*length] == 0 && (!utf16 || text[*length + 1] == 0))
            return true;
    return false;
}

// The entry of id in the first block that names it, walked to as the system
// walks to it; the walk stays inside the table, so it is linear in its size.
bool table_entry(bytes table, std::uint32_t id, message_entry *entry)
{
    std::uint32_t block_count;
    if (!read32(table, 0, &block_count) ||
        !within(table, 4, std::uint64_t{block_count} * MESSAGE_BLOCK_SIZE))
        return false;
    for (std::uint64_t block = 0; block < block_count; ++block) {
        std::uint64_t header = 4 + block * MESSAGE_BLOCK_SIZE;
        std::uint32_t low, high, entries;
        if (!read32(table, header, &low) || !read32(table, header + 4, &high) ||
            !read32(table, header + 8, &entries))
            return false;
        if (id < low || id > high)
            continue;
        std::uint64_t offset = entries;
        for (std::uint32_t current = low;; ++current) {
            std::uint16_t length, flags;
            if (!read16(table, offset, &length) || !read16(table, offset + 2, &flags) ||
                length < MESSAGE_ENTRY_HEADER_SIZE || !within(table, offset, length))
                return false;
            if (current == id) {
                entry->text = table.data + offset + MESSAGE_ENTRY_HEADER_SIZE;
                entry->utf16 = (flags & MESSAGE_ENTRY_UTF16) != 0;
                return terminated_size(entry->text, length - MESSAGE_ENTRY_HEADER_SIZE,
                                       entry->utf16, &entry->size);
            }
            offset += length;
        }
    }
    return false;
}

struct text_writer {
    char *text;
    std::size_t capacity;
    std::size_t length;
};

// Whole characters only: one that does not fit ends the text.
bool put(text_writer *writer, const char *characters, std::size_t count)
{
    if (count > writer->capacity - 1 - writer->length)
        return false;
    std::memcpy(writer->text + writer->length, characters, count);
    writer->length += count;
    return true;
}

bool put_code_point(text_writer *writer, std::uint32_t code_point, bool utf16)
{
    if (!utf16 || code_point < 0x80) {
        char byte = static_cast<char>(code_point);
        return put(writer, &byte, 1);
    }
    char encoded[4];
    std::size_t count;
    if (code_point < 0x800) {
        encoded[0] = static_cast<char>(0xc0 | code_point >> 6);
        count = 2;
    } else if (code_point < 0x10000) {
        encoded[0] = static_cast<char>(0xe0 | code_point >> 12);
        count = 3;
    } else {
        encoded[0] = static_cast<char>(0xf0 | code_point >> 18);
        count = 4;
    }
    for (std::size_t i = 1; i < count; ++i)
        encoded[i] = static_cast<char>(0x80 | ((code_point >> (6 * (count - 1 - i))) & 0x3f));
    return put(writer, encoded, count);
}

// The character at position, 0 at the end or at the stored terminator.
// Unpaired surrogates come out as '?', as the system's conversion to a code
// page gives characters it cannot map.
std::uint32_t next_character(const message_entry &entry, std::size_t *position)
{
    if (!entry.utf16)
        return *position < entry.size ? entry.text[(*position)++] : 0;
    auto unit_at = [&entry](std::size_t at) -> std::uint32_t {
        return at + 1 < entry.size ? entry.text[at] | entry.text[at + 1] << 8 : 0;
    };
    std::uint32_t unit = unit_at(*position);
    if (unit == 0)
        return 0;
    *position += 2;
    if (unit < 0xd800 || unit > 0xdfff)
        return unit;
    std::uint32_t low = unit_at(*position);
    if (unit > 0xdbff || low < 0xdc00 || low > 0xdfff)
        return '?';
    *position += 2;
    return 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
}

} // namespace

bool pe_image_valid(const unsigned char *image, std::size_t size)
{
    bytes file{image, size};
    pe_headers headers;
    if (!read_headers(file, &headers))
        return false;
    // The loader reads the section table from the mapped headers, which end
    // where the first section begins: what it reads of a section's header,
    // up to the file offset, must lie below that.
    std::uint64_t headers_end = ~std::uint64_t{0};
    for (std::uint64_t i = 0; i < headers.section_count; ++i) {
        section_header section;
        if (!read_section(file, headers, i, &section))
            return false;
        if (section.virtual_address < headers_end)
            headers_end = section.virtual_address;
    }
    std::uint64_t table_end = headers.section_table + headers.section_count * SECTION_HEADER_SIZE;
    if (headers.section_count != 0 &&
        table_end - SECTION_HEADER_SIZE + SECTION_READ_SIZE > headers_end)
        return false;
    // The mapped size: the image's size in whole alignment units, at least
    // pages (an alignment of 0 makes it a unit of 4 GiB).
    std::uint64_t alignment_mask = headers.section_alignment - std::uint32_t{1};
    if (alignment_mask < PAGE_MASK)
        alignment_mask = PAGE_MASK;
    std::uint64_t mapped_size = round_up(headers.size_of_image, alignment_mask);
    for (std::uint64_t i = 0; i < headers.section_count; ++i) {
        section_header section;
        if (!read_section(file, headers, i, &section))
            return false;
        if (mapped_flat(headers)) {
            if (headers.file_alignment != headers.section_alignment ||
                section.virtual_address != section.raw_offset)
                return false;
            continue;
        }
        std::uint64_t map_size = round_up(
            section.virtual_size != 0 ? section.virtual_size : section.raw_size, PAGE_MASK);
        if (section.virtual_address + map_size > mapped_size)
            return false;
        std::uint64_t file_start = section.raw_offset & ~SECTOR_MASK;
        std::uint64_t file_size =
            round_up(section.raw_size + (section.raw_offset & SECTOR_MASK), SECTOR_MASK);
        if (file_size > map_size)
            file_size = map_size;
        if (section.raw_offset != 0 && file_size != 0 && !within(file, file_start, file_size))
            return false;
    }
    return true;
}

bool find_message_entry(const unsigned char *image, std::size_t size, image_layout layout,
                        std::uint32_t id, std::uint32_t language, message_entry *entry)
{
    bytes file{image, size};
    pe_headers headers;
    bytes resources;
    if (!read_headers(file, &headers) || headers.resource_size == 0 ||
        !section_bytes(file, layout, headers, headers.resource_rva, headers.resource_size,
                       &resources))
        return false;
    std::uint32_t names, languages, data;
    if (!directory_entry(resources, 0, RT_MESSAGETABLE, true, &names) ||
        !directory_entry(resources, names, MESSAGE_TABLE_NAME, true, &languages) ||
        !directory_entry(resources, languages, static_cast<std::uint16_t>(language), false, &data))
        return false;
    std::uint32_t table_rva, table_size;
    bytes table;
    if (!read32(resources, data, &table_rva) || !read32(resources, data + 4, &table_size) ||
        !section_bytes(file, layout, headers, table_rva, table_size, &table))
        return false;
    return table_entry(table, id, entry);
}

bool format_message_entry(const message_entry &entry, char *text, std::size_t capacity)
{
    if (capacity == 0)
        return false;
    text_writer writer{text, capacity, 0};
    // What does not fit is still read: the system refuses a text that ends in
    // a lone '%', however long the text is.
    bool full = false;
    std::size_t position = 0;
    for (std::uint32_t c = next_character(entry, &position); c != 0;
         c = next_character(entry, &position)) {
        if (c == '%') {
            std::uint32_t escaped = next_character(entry, &position);
            if (escaped == 0) {
                text[0] = '\0';
                return false;
            }
            if (escaped == '0')
                break;
            const char *replacement = escaped == 'n'   ? "\r\n"
                                      : escaped == 'r' ? "\r"
                                      : escaped == 't' ? "\t"
                                                       : nullptr;
            if (replacement != nullptr) {
                full = full || !put(&writer, replacement, std::strlen(replacement));
                continue;
            }
            full = full || !put(&writer, "%", 1);
            c = escaped;
        } else if (c == '\r' || c == '\n') {
            // A line end of the text, CR LF or either alone, comes out as CR LF.
            std::size_t after = position;
            if (c == '\r' && next_character(entry, &after) == '\n')
                position = after;
            full = full || !put(&writer, "\r\n", 2);
            continue;
        }
        full = full || !put_code_point(&writer, c, entry.utf16);
    }
    text[writer.length] = '\0';
    return writer.length > 0;
}
