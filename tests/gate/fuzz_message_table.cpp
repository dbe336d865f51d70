// The message-table reader on arbitrary bytes, under libFuzzer with the
// address and undefined-behaviour sanitizers: every entry found must lie
// inside the input, every text fit its buffer.
#include "pe_message_table.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr std::uint32_t IDS[] = {0x80000017, 0x80000018, 0x8000002f, 0x80000031,
                                 0x80000032, 0x8000003c, 0x80000000, 0xffffffff};
constexpr std::uint32_t LANGUAGES[] = {0x409, 0};
constexpr std::size_t CAPACITIES[] = {512, 5, 1};
constexpr image_layout LAYOUTS[] = {FILE_LAYOUT, MAPPED_LAYOUT};

void check_text(const message_entry &entry)
{
    for (std::size_t capacity : CAPACITIES) {
        char text[512 + 1];
        text[capacity] = '#';
        if (format_message_entry(entry, text, capacity) &&
            (std::strlen(text) >= capacity || text[0] == '\0'))
            std::abort();
        if (text[capacity] != '#')
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, std::size_t size)
{
    pe_image_valid(data, size);
    for (image_layout layout : LAYOUTS)
        for (std::uint32_t id : IDS)
            for (std::uint32_t language : LANGUAGES) {
                message_entry entry;
                if (!find_message_entry(data, size, layout, id, language, &entry))
                    continue;
                // The text and its terminator lie inside the input.
                if (entry.text < data || entry.size >= size ||
                    entry.text + entry.size >= data + size || entry.text[entry.size] != 0)
                    std::abort();
                check_text(entry);
            }
    return 0;
}
