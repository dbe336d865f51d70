// The localised message library on Windows, opened through kernel32.
#include "library_path.h"
#include "pe_message_table.h"
#include "platform.h"

#include <cstring>
#include <windows.h>

namespace
{

constexpr std::size_t MESSAGE_MINIMUM_SIZE = 512;
// As on Linux: a larger file counts as no library.
constexpr std::uint64_t MESSAGE_LIBRARY_CAPACITY = 1 << 20;

HMODULE message_library = nullptr;

// FormatMessageA trusts every offset of the resource directory and the
// message table, and reads a text up to its terminating zero, so a damaged
// library could make it read outside the mapping. The message is looked for
// first as the system looks for it, with every offset and length checked
// against the mapped image; the system is asked only for a message found so.
// The headers are sound, or the loader would not have mapped the library.
bool message_intact(HMODULE module, std::uint32_t id, std::uint32_t language)
{
    // A library mapped as data is named by its address with low bits set.
    auto base = reinterpret_cast<const unsigned char *>(reinterpret_cast<std::uintptr_t>(module) &
                                                        ~std::uintptr_t{3});
    auto dos_header = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    auto headers = reinterpret_cast<const IMAGE_NT_HEADERS64 *>(base + dos_header->e_lfanew);
    message_entry entry;
    return find_message_entry(base, headers->OptionalHeader.SizeOfImage, MAPPED_LAYOUT, id,
                              language, &entry);
}

// A handle on the file at path if it is a regular file of at most
// MESSAGE_LIBRARY_CAPACITY bytes, otherwise INVALID_HANDLE_VALUE. Others may
// read the file while the handle is open, but neither write, rename nor delete
// it, so that the file checked is the file that the loader maps.
HANDLE checked_library_file(const char *path)
{
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return file;
    LARGE_INTEGER size;
    if (GetFileType(file) == FILE_TYPE_DISK && GetFileSizeEx(file, &size) &&
        static_cast<std::uint64_t>(size.QuadPart) <= MESSAGE_LIBRARY_CAPACITY)
        return file;
    CloseHandle(file);
    return INVALID_HANDLE_VALUE;
}

} // namespace

std::uint32_t thread_locale()
{
    return GetThreadLocale();
}

bool open_message_library(const char *name)
{
    // The folder of the running executable, which the loader's search tries
    // first: the size of the file that would be mapped is known beforehand.
    char executable[MAX_PATH];
    DWORD length = GetModuleFileNameA(nullptr, executable, sizeof executable);
    if (length == 0 || length >= sizeof executable)
        return false;
    char path[MAX_PATH];
    if (!library_path(executable, name, '\\', path, sizeof path))
        return false;
    HANDLE checked = checked_library_file(path);
    if (checked == INVALID_HANDLE_VALUE)
        return false;
    // Mapped as data and as an image resource, so that the library's entry
    // point is never called.
    message_library =
        LoadLibraryExA(path, nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    CloseHandle(checked);
    return message_library != nullptr;
}

bool library_message(std::uint32_t id, std::uint32_t language, char *text, std::size_t capacity)
{
    if (message_library == nullptr || capacity == 0 ||
        !message_intact(message_library, id, language))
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
