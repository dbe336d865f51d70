// The localised message library on Windows, opened through kernel32.
#include "platform.h"

#include <cstring>
#include <windows.h>

namespace
{

constexpr std::size_t MESSAGE_MINIMUM_SIZE = 512;

HMODULE message_library = nullptr;

} // namespace

std::uint32_t thread_locale()
{
    return GetThreadLocale();
}

bool open_message_library(const char *name)
{
    // The loader's search is only sure to take folders apart at backslashes.
    char path[MAX_PATH];
    std::size_t length = std::strlen(name);
    if (length >= sizeof path)
        return false;
    for (std::size_t i = 0; i <= length; ++i)
        path[i] = name[i] == '/' ? '\\' : name[i];
    // Mapped as data and as an image resource, so that the library's entry
    // point is never called.
    message_library =
        LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    return message_library != nullptr;
}

bool library_message(std::uint32_t id, std::uint32_t language, char *text, std::size_t capacity)
{
    if (message_library == nullptr || capacity == 0)
        return false;
    char *message = nullptr;
    // Without IGNORE_INSERTS an insert such as %1 in a library text would
    // make FormatMessageA read arguments that were never passed.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  message_library, id, language, reinterpret_cast<char *>(&message),
                                  MESSAGE_MINIMUM_SIZE, nullptr);
    if (length == 0)
        return false;
    std::size_t kept = length < capacity ? length : capacity - 1;
    std::memcpy(text, message, kept);
    text[kept] = '\0';
    LocalFree(message);
    return true;
}
