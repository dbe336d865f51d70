// usage: message-entries LIBRARY
// Prints every message-table entry that the reader finds for the message
// numbers 0 to 255 in US English, one line each: the id in hexadecimal, "A"
// (ANSI) or "U" (UTF-16), and the stored text in hexadecimal.
#include "pe_message_table.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: message-entries LIBRARY\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    std::vector<unsigned char> image{std::istreambuf_iterator<char>(file),
                                     std::istreambuf_iterator<char>()};
    for (std::uint32_t id = 0x80000000; id < 0x80000100; ++id) {
        message_entry entry;
        if (!find_message_entry(image.data(), image.size(), FILE_LAYOUT, id, 0x409, &entry))
            continue;
        std::printf("%08x %c ", id, entry.utf16 ? 'U' : 'A');
        for (std::size_t i = 0; i < entry.size; ++i)
            std::printf("%02x", entry.text[i]);
        std::printf("\n");
    }
    return 0;
}
