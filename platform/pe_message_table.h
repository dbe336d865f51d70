// The message table of a Windows library, read from the library's file image
// in memory. Every offset and length is checked against the image, so any
// bytes at all may be handed in.
#pragma once

#include <cstddef>
#include <cstdint>

struct message_entry {
    // The text as stored, up to its terminating zero if it has one.
    const unsigned char *text;
    std::size_t size;
    bool utf16;
};

// Whether image holds the headers and the section table of a PE file.
bool pe_image_valid(const unsigned char *image, std::size_t size);

// The entry of message id in language, from the message-table resource
// (type 11, name 1) of the image.
bool find_message_entry(const unsigned char *image, std::size_t size, std::uint32_t id,
                        std::uint32_t language, message_entry *entry);

// The entry's text as the system's message formatting gives it with inserts
// left alone: %n becomes CR LF, %r CR, %t a tab, %0 ends the text, all else
// stays as stored. UTF-16 comes out as UTF-8. The result is cut at whole
// characters to fit capacity bytes including the terminating zero; an empty
// result counts as no message.
bool format_message_entry(const message_entry &entry, char *text, std::size_t capacity);
