#include "gate.h"

#include "platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace
{

constexpr const char *MESSAGE_LIBRARY = "tavik_msg.dll";
// Message-table ids carry the severity bits 10 above the message number.
constexpr std::uint32_t MESSAGE_ID_BASE = 0x80000000;
constexpr std::uint32_t LANGUAGE_US_ENGLISH = 0x409;

bool search_made;
bool library_mode;
char library_text[MESSAGE_CAPACITY];
char formatted[MESSAGE_CAPACITY];

const char *builtin_text(std::int32_t number)
{
    switch (number) {
    case MESSAGE_NOT_BUILT_FOR_PROCESSOR:
        return "Fatal Error: This program was not built to run on the processor in your system.";
    case MESSAGE_ALLOWED_PROCESSORS:
        return "The allowed processors are: %s.";
    case MESSAGE_SSE42_PROCESSORS:
        return "Intel(R) processors with SSE4.2 and POPCNT instructions support";
    case MESSAGE_NOT_BUILT_FOR_SYSTEM:
        return "Fatal Error: This program was not built to run in your system.";
    case MESSAGE_VERIFY_AVX:
        return "Please verify that both the operating system and the processor support Intel(R) "
               "AVX.";
    default:
        return "";
    }
}

// The number of %s conversions of a format, or -1 if it has a conversion
// other than %s and %%: a library text with others could make printf read
// or write memory that its arguments do not provide.
int string_conversions(const char *format)
{
    int count = 0;
    for (const char *c = format; *c != '\0'; ++c) {
        if (*c != '%')
            continue;
        ++c;
        if (*c == 's')
            ++count;
        else if (*c != '%')
            return -1;
    }
    return count;
}

} // namespace

const char *message_text(std::int32_t number)
{
    if (!search_made) {
        search_made = true;
        char name[32];
        std::snprintf(name, sizeof name, "%lu/%s", static_cast<unsigned long>(thread_locale()),
                      MESSAGE_LIBRARY);
        library_mode = open_message_library(name);
    }
    if (!library_mode || !library_message(MESSAGE_ID_BASE + static_cast<std::uint32_t>(number),
                                          LANGUAGE_US_ENGLISH, library_text, sizeof library_text))
        return builtin_text(number);
    std::size_t length = std::strlen(library_text);
    if (length >= 2 && library_text[length - 2] == '\r' && library_text[length - 1] == '\n')
        library_text[length - 2] = '\0';
    // A text that was only its line end says nothing: the built-in one does.
    if (library_text[0] == '\0')
        return builtin_text(number);
    return library_text;
}

void print_message(std::int32_t number, int argument_count, ...)
{
    if (number == 0) {
        std::printf("\n");
        return;
    }
    const char *text = message_text(number);
    if (argument_count > 0) {
        // Fewer arguments used than passed is harmless: a text without any
        // conversion is used as it stands.
        const char *builtin = builtin_text(number);
        int conversions = string_conversions(text);
        if (conversions < 0 || conversions > string_conversions(builtin))
            text = builtin;
        va_list arguments;
        va_start(arguments, argument_count);
        std::vsnprintf(formatted, sizeof formatted, text, arguments);
        va_end(arguments);
        text = formatted;
    }
    std::printf("%s\n", text);
}
