// The message table of a Windows library, read from the library's file image
// in memory. Every offset and length is checked against the image, so any
// bytes at all may be handed in.
#pragma once

#include <cstddef>
#include <cstdint>

struct message_entry {
    // The text as stored, up to its terminating zero.
    const unsigned char *text;
    std::size_t size;
    bool utf16;
};

// Whether image is a PE file that the system's loader maps: with its headers,
// a section table that it can read below the first section, at most 96
// sections, every section inside the image's size and its data in the file.
bool pe_image_valid(const unsigned char *image, std::size_t size);

// A library as it lies in its file, or as the system's loader maps it, each
// section at its relative virtual address.
enum image_layout { FILE_LAYOUT, MAPPED_LAYOUT };

// The entry of message id in language, from the message-table resource
// (type 11, name 1) of the image, found as the system finds it. An entry
// whose text has no terminating zero inside it is damaged and not found.
bool find_message_entry(const unsigned char *image, std::size_t size, image_layout layout,
                        std::uint32_t id, std::uint32_t language, message_entry *entry);

// The entry's text as the system's message formatting gives it with inserts
// left alone: %n becomes CR LF, %r CR, %t a tab, %0 ends the text, a line
// end (CR LF, CR or LF) CR LF, all else stays as stored. UTF-16 comes out as
// UTF-8. The result is cut at whole characters to fit capacity bytes
// including the terminating zero. A text ending in a lone '%', which the
// system refuses, and an empty result count as no message.
bool format_message_entry(const message_entry &entry, char *text, std::size_t capacity);
